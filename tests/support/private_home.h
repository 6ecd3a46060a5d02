// A HOME of the test process's own, made before main: qzLog opens its file on
// the first line of the process, so the folder must be there by then.
#pragma once

#include <string>

// The folder, with the log's folder inside; removed at exit.
const std::string& privateHome();
// Where the plug-in's log lands with that HOME.
std::string privateLogFile();
