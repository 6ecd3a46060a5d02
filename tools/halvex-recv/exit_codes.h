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

// For --help: every status with what it means to a user.
struct ExitCodeMeaning {
  ExitCode code;
  const char* meaning;
};
inline constexpr ExitCodeMeaning kExitCodeMeanings[] = {
    {kExitOk, "success"},
    {kExitProtocol, "the server broke the stream protocol"},
    {kExitUsage, "bad arguments or address"},
    {kExitConnect, "cannot find, resolve or connect to the stream"},
    {kExitClosed, "the stream ended or went silent"},
    {kExitOutput, "cannot write the output"},
};
