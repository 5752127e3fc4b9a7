// Where the program keeps its per-user files: the user's configuration folder (the roaming
// application-data folder of Windows), the maker's folder "Vexo", then a sub-folder; and
// its temporary files, in the user's private runtime folder.
//
// Every path has "." and ".." segments and repeated slashes resolved and is stored through
// the out argument only when it fits, with its terminator, in the 260 characters the program
// gives such paths; false, with nothing stored, when a folder is unknown or it does not fit.
#pragma once

#include <string>

// The maker's folder itself.
bool GetAppDataFolderPath(std::string* outPath);
// `fileName` in `subFolder` of the maker's folder.
bool GetAppDataFilePath(const char* subFolder, const char* fileName, std::string* outPath);
// `fileName` in the maker's "logs" folder.
bool GetLogFilePath(const char* fileName, std::string* outPath);
// `fileName` in the private runtime folder (made, for this user alone, when missing).
bool GetTempFilePath(const char* fileName, std::string* outPath);
