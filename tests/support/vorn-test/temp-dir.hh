// A temporary directory of one test, and whole files read and written as bytes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::test {

// A fresh directory below the system's temporary directory, removed with its contents at the
// end. The process's working directory goes back to where it was: code under test may change
// into the directory (the server's environment does).
class temp_dir {
public:
    temp_dir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        _path = tmpl;
        _old = std::filesystem::current_path();
    }
    ~temp_dir()
    {
        std::error_code ec;
        std::filesystem::current_path(_old, ec);
        std::filesystem::remove_all(_path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(std::string_view name) const { return _path / name; }

    // Writes bytes to the file name in the directory; gives its path.
    std::filesystem::path write(std::string_view name, std::string_view bytes) const;

private:
    std::filesystem::path _path;
    std::filesystem::path _old;
};

inline std::string read_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& file, std::string_view bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every name below dir, relative to it, subdirectories included.
inline std::set<std::string> names_below(const std::filesystem::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out.insert(std::filesystem::relative(e.path(), dir).string());
    return out;
}

inline std::filesystem::path temp_dir::write(std::string_view name, std::string_view bytes) const
{
    auto file = _path / name;
    write_file(file, bytes);
    return file;
}

} // namespace vorn::test
