/*
 * Gives a test an environment variable or a folder for one scope and undoes it in the destructor,
 * so an early return from a failed assertion cleans up too.
 */
#pragma once
// Test helpers: an environment variable set for one scope, and a fresh
// folder removed at the end of the scope.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace murmo::testing {

struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied at once, because setenv may invalidate the pointer that getenv returned. No value
        // means the variable was unset, and it is unset again at the end.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ScopedEnv(const char* name, const std::filesystem::path& value) : ScopedEnv(name, value.c_str()) {}
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

struct TempDir {
    TempDir() {
        // mkdtemp replaces the X's in place, so it needs a writable string of our own.
        std::string pattern = (std::filesystem::temp_directory_path() / "murmo-test-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

}  // namespace murmo::testing
