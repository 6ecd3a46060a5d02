// Exit status shared by the receiving tools, so scripts read them alike.
#pragma once

enum ExitCode {
  kExitOk = 0,
  kExitProtocol = 1,  // the server broke the protocol
  kExitUsage = 2,     // bad arguments or address
  kExitConnect = 3,   // cannot resolve or connect
  kExitClosed = 4,    // the stream ended or went silent
  kExitOutput = 5,    // cannot write the output
};
