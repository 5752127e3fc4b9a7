// Where the program keeps its per-user files: the user's configuration folder (the roaming
// application-data folder of Windows), the maker's folder "Vexo", then a sub-folder.
#pragma once

#include <string>

// The path of `fileName` in `subFolder` of the maker's folder, with "." and ".." segments
// and repeated slashes resolved, stored through `outPath`. False, with nothing stored, when
// the configuration folder is unknown or the path, with its terminator, is longer than the
// 260 characters the program gives such paths.
bool GetAppDataFilePath(const char* subFolder, const char* fileName, std::string* outPath);
