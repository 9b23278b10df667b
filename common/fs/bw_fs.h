// File-system helpers that never throw: each answers false or 0 when the operation
// fails for any reason, and fs_last_error then tells the system's reason. Only
// fs_get_relative_path logs. Any thread; the reason is kept per thread.
//
// A text path (CBWString) that is not entirely valid UTF-8 is refused (the helper
// fails and reports it) rather than cut short at the invalid byte: a shortened path
// could name a parent folder of the one meant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/text/bw_string.h"

namespace bw_fs {
using path = std::filesystem::path;
}

extern const CBWString STR_INVALID_FILENAME_CHARS;

// The system's reason (the std::error_code or errno text) for the failure of the last
// changing helper called on this thread (fs_remove, fs_remove_all, fs_rename,
// fs_create_new_file, fs_create_directories, and fs_to_path under them); empty when it
// succeeded. For the log line that follows the failure.
const char* fs_last_error();
// Sets the reason fs_last_error tells, for a writer beside these helpers (a file grown for
// a memory map) whose failure its caller reports through fs_last_error.
void fs_set_last_error(const std::string& strReason);

// The std::filesystem path of a text path; false (with a report) when the text is not valid UTF-8.
bool fs_to_path(const CBWString& strPath, std::filesystem::path& pathOut);
// The text path of a std::filesystem path.
CBWString fs_to_string(const std::filesystem::path& path);
// The text path of a path the system gave (an environment variable, a folder listing):
// false (with a report naming it) when it is not valid UTF-8 or holds a NUL, so that no
// path is ever taken for a shorter one.
bool fs_from_native(const std::string& strNative, CBWString& strPathOut);

bool fs_exists(const CBWString& strPath);
bool fs_exists(const std::filesystem::path& path);
bool fs_exists(const char* szPath);

bool fs_is_directory(const CBWString& strPath);
bool fs_is_directory(const std::filesystem::path& path);
bool fs_is_directory(const char* szPath);

bool fs_is_regular_file(const CBWString& strPath);
bool fs_is_regular_file(const std::filesystem::path& path);

bool fs_is_empty(const CBWString& strPath);
bool fs_is_empty(const std::filesystem::path& path);

bool fs_equivalent(const CBWString& strA, const CBWString& strB);
bool fs_equivalent(const std::filesystem::path& a, const std::filesystem::path& b);

uint64_t fs_file_size(const CBWString& strPath);
uint64_t fs_file_size(const std::filesystem::path& path);

bool fs_remove(const CBWString& strPath);
bool fs_remove(const std::filesystem::path& path);

unsigned long fs_remove_all(const CBWString& strPath);
unsigned long fs_remove_all(const std::filesystem::path& path);
unsigned long fs_remove_all(const char* szPath);

// Never replaces an existing target.
bool fs_rename(const CBWString& strFrom, const CBWString& strTo);
bool fs_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates an empty file only when nothing (not even a dangling link) has that name, so a
// writer never overwrites a document and two writers never share one.
enum class FsCreateResult { CREATED, EXISTS, FAILED };
FsCreateResult fs_create_new_file(const CBWString& strPath);

// True when the directory was created with any missing parents; false when it existed.
bool fs_create_directories(const CBWString& strPath);
bool fs_create_directories(const std::filesystem::path& path);

CBWString fs_normalize(const CBWString& strPath);
std::filesystem::path fs_normalize(const std::filesystem::path& path);

CBWString fs_get_relative_path(const CBWString& strPath, const CBWString& strBase);
std::filesystem::path fs_get_relative_path(const std::filesystem::path& path, const std::filesystem::path& base);

// Replaces each of STR_INVALID_FILENAME_CHARS with '_'; always true.
bool fs_make_filename_friendly(CBWString& strText);

// Joins a relative right-hand part to a folder. Unlike operator/ a rooted right-hand
// part never replaces the left side: the join fails (returns false) instead.
bool fs_join(const CBWString& strLeft, const CBWString& strRight, CBWString& strOut);
