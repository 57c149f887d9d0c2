// Folder part and name part of a path, joining a folder with a name, and random name endings.
// Text functions on native path bytes; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text up to the last '/', with that '/' dropped unless it is the first character or
// follows another '/': "/data/src/" -> "/data/src", "/src" -> "/", "/" -> "/", "src" -> "".
std::string FolderPart(std::string_view path);

// The text after the last '/', or the whole text when it has none.
std::string NamePart(std::string_view path);

// folder + name, with a '/' between them unless the folder already ends in one.
std::string JoinPath(std::string_view folder, std::string_view name);

// The name with the case of every ASCII letter turned ("Photos" -> "pHOTOS"), or the name itself
// when it has none: a name that a drive which ignores case takes for the same one.
std::string TurnedCase(std::string_view name);

// Six random letters and digits, to end a name that no other file should have.
std::string RandomNameSuffix();

}  // namespace platform
