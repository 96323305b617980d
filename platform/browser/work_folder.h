// The one folder a page may read and write files in, named on the browser's command line
// (--work-folder). Pages name files by a plain name: letters, digits, '.', '_' and '-', not
// starting with '.', at most 128 characters; no path leaves the folder, and links are never
// followed. Files are written mode 0600, through a temporary file and a rename.
#pragma once

#include <string>

namespace Browser {

class WorkFolder {
public:
    // Largest file a page reads or writes.
    static constexpr std::size_t maxFileSize = 16 * 1024 * 1024;
    static constexpr std::size_t maxNameLength = 128;

    // No folder: every access is refused.
    WorkFolder() = default;
    // Opens the folder (made when missing, mode 0700); std::runtime_error when it cannot.
    explicit WorkFolder(const std::string& path);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    WorkFolder(WorkFolder&& other) noexcept;
    WorkFolder& operator=(WorkFolder&& other) noexcept;

    bool isOpen() const { return m_fd >= 0; }

    // Whether a page may use the name.
    static bool validName(const std::string& name);
    // The file's bytes; std::runtime_error with the reason when the name is refused, the file is
    // missing, not a regular file, a link or too large.
    std::string read(const std::string& name) const;
    // Replaces the file with the bytes; std::runtime_error with the reason when it cannot.
    void write(const std::string& name, const std::string& bytes) const;

private:
    int m_fd = -1;
};

}  // namespace Browser
