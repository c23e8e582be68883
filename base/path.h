#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavro {

// Lexical path clean-up: repeated "/" collapsed, "." dropped, ".." resolved
// against the part before it, no trailing "/"; "." for an empty result.
std::string cleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; empty when all are empty.
std::string joinPath(const std::vector<std::string>& parts);

// The path without its last element, cleaned ("." for a bare name).
std::string parentDir(std::string_view path);

// `path` made absolute against the worker's current directory, cleaned; as
// it is when it is empty, already absolute, or the directory cannot be read.
std::string absolutePath(const std::string& path);

// Creates `dir` and every missing level above it with `mode` (subject to the umask).
Status mkdirAll(const std::string& dir, unsigned mode);

}  // namespace kavro
