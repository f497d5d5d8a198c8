// Start-up of the environment: entering the data directory and reading the accounts and
// projects files with their access lists, or creating the initial state on first start.
#include "gather/env-file-format.hh"
#include "gather/env.hh"
#include "gather/hashing.hh"
#include "gather/name-check.hh"
#include "vorn/ascii-tables.hh"
#include "vorn/cli.hh"
#include "vorn/print.hh"
#include "vorn/utility.hh"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The four fields of an entry line, split at the first three colons.
struct entry_fields {
    std::string_view name, number, hex, text;
};

bool split_entry(std::string_view line, entry_fields& f)
{
    std::size_t a = line.find(gather_file::field_sep);
    if (a == std::string_view::npos)
        return false;
    std::size_t b = line.find(gather_file::field_sep, a + 1);
    if (b == std::string_view::npos)
        return false;
    std::size_t c = line.find(gather_file::field_sep, b + 1);
    if (c == std::string_view::npos)
        return false;
    f.name = line.substr(0, a);
    f.number = line.substr(a + 1, b - a - 1);
    f.hex = line.substr(b + 1, c - b - 1);
    f.text = line.substr(c + 1);
    return true;
}

bool is_kept_line(std::string_view line)
{
    return line.empty() || line[0] == gather_file::comment_mark;
}

// A check that the format itself leaves open (names and texts that could break a line or a
// path), reported with the file and line.
[[noreturn]] void refuse_line(const std::string& file, std::int32_t line, const char* what)
{
    throw std::runtime_error(file + ":" + std::to_string(line) + ": " + what);
}

using kept_lines = std::vector<std::pair<std::string, std::int32_t>>;

// What the accounts and the projects file differ in: the name rule and the failure texts.
struct entry_file_rules {
    bool (*valid_name)(std::string_view) noexcept;
    const char* open;     // the file cannot be opened
    const char* read;     // reading stopped before the end of the file
    const char* hex_size; // + line: the hexadecimal field is not 32 characters long
    const char* hex;      // + line: the hexadecimal field does not parse
    const char* name;     // refused name
    const char* text;     // control character in the text field
};

// An entry line whose common fields have been checked.
struct entry_line {
    entry_fields fields;
    gather_env::bytes16 bytes;
    std::uint32_t number;
    std::int32_t line_no;
};

// Reads an entry file line by line. Empty and comment lines are kept with their line number.
// Every other line must have four fields, a 32-character hexadecimal field, a name not yet in
// `read`, a decimal number field, a valid name and a text without control characters, checked
// in that order; it is then handed to add(entry line). Throws std::runtime_error with the texts
// of the file, "Too few fields: ", "Duplicated name: " and "Failed to parse tier: ".
template <typename Map, typename Add>
kept_lines read_entry_lines(const std::string& path, const entry_file_rules& rules, const Map& read,
                            Add add)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(rules.open);
    kept_lines kept;
    std::string line;
    std::int32_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (is_kept_line(line)) {
            kept.emplace_back(line, number);
            continue;
        }
        entry_line e;
        entry_fields& f = e.fields;
        if (!split_entry(line, f))
            throw std::runtime_error("Too few fields: " + line);
        if (f.hex.size() != gather_file::hex_field_len)
            throw std::runtime_error(rules.hex_size + line);
        if (read.find(f.name) != read.end())
            throw std::runtime_error("Duplicated name: " + std::string(f.name));
        if (!parse_binary(e.bytes.data(), f.hex.data(), static_cast<int>(e.bytes.size())))
            throw std::runtime_error(rules.hex + line);
        if (!parse_decimal(f.number, e.number))
            throw std::runtime_error("Failed to parse tier: " + line);
        if (!rules.valid_name(f.name))
            refuse_line(path, number, rules.name);
        if (has_control_char(f.text))
            refuse_line(path, number, rules.text);
        e.line_no = number;
        add(e);
    }
    if (!in.eof())
        throw std::runtime_error(rules.read);
    return kept;
}

void make_dir(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0777) == 0)
        return;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    throw std::runtime_error("Failed to create dir: " + dir + ": " + std::strerror(err));
}

} // namespace

void gather_env::load(std::string_view dir)
{
    std::string d(dir);
    if (::chdir(d.c_str()) != 0) {
        int err = errno;
        throw CliErrorMsg{"chdir(`" + d + "'): " + std::strerror(err)};
    }

    std::error_code ec;
    auto st = fs::status(accounts_file, ec);
    if (st.type() == fs::file_type::not_found)
        create_accounts();
    else if (!ec && st.type() == fs::file_type::regular)
        read_accounts();
    else
        throw std::runtime_error("passwd file error");
    read_initial_password();

    st = fs::status(projects_file, ec);
    if (!ec && st.type() == fs::file_type::regular)
        read_projects();
    else if (st.type() == fs::file_type::not_found)
        create_projects();
    else
        throw std::runtime_error("group file error");
}

void gather_env::read_accounts()
{
    static constexpr entry_file_rules rules{.valid_name = valid_username,
                                            .open = "Failed to open passwd file.",
                                            .read = "Failed to read file.",
                                            .hex_size = "Failed to parse salt-and-hash: ",
                                            .hex = "Failed to parse passwd: ",
                                            .name = "invalid user name",
                                            .text = "gecos contains a control character"};
    gather_string_map<account_entry> read;
    auto add = [&](const entry_line& e) {
        account_entry entry;
        entry.tier = e.number;
        entry.salt_hash = e.bytes;
        entry.gecos = e.fields.text;
        entry.line = e.line_no;
        read.emplace(std::string(e.fields.name), std::move(entry));
    };
    kept_lines kept = read_entry_lines(accounts_file, rules, read, add);
    accounts = std::move(read);
    accounts_other_lines = std::move(kept);
    accounts_saved_version = 0;
    accounts_version = 0;
}

void gather_env::create_accounts()
{
    print("init accounts list");
    make_dir(state_dir);
    accounts_other_lines.clear();
    accounts_other_lines.emplace_back(std::string(gather_file::accounts_header), 1);
    accounts.clear();
    account_entry root;
    root.tier = 0;
    root.gecos = gather_file::root_gecos;
    root.line = 2;
    accounts.emplace(std::string(gather_file::root_name), std::move(root));
    accounts_saved_version = 0;
    accounts_version = 1;
    write_initial_password();
}

void gather_env::write_initial_password()
{
    int fd = ::open(initial_password_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        if (err == EEXIST)
            return; // set by the operator before the first start
        throw std::runtime_error("Failed to create " + initial_password_file + ": " +
                                 std::strerror(err));
    }
    std::string text = make_initial_password() + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(initial_password_file.c_str());
        throw std::runtime_error("Failed to write " + initial_password_file + ": " +
                                 std::strerror(err));
    }
    std::error_code ec;
    auto where = fs::absolute(initial_password_file, ec);
    std::cerr << "the initial password of `" << gather_file::root_name << "' is in "
              << (ec ? initial_password_file : where.lexically_normal().string()) << std::endl;
}

void gather_env::read_initial_password()
{
    initial_password.clear();
    std::error_code ec;
    if (fs::status(initial_password_file, ec).type() == fs::file_type::not_found)
        return;
    std::ifstream in(initial_password_file);
    std::string line;
    if (!in || (!std::getline(in, line) && !in.eof()))
        throw std::runtime_error("Failed to read " + initial_password_file);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    initial_password = std::move(line);
}

void gather_env::read_projects()
{
    // The name becomes a path below the access-list, archive and data directories.
    static constexpr entry_file_rules rules{.valid_name = valid_project_name,
                                            .open = "Failed to open group file",
                                            .read = "Failed to read workspace list.",
                                            .hex_size = "Failed to parse secret a: ",
                                            .hex = "Failed to parse secret b: ",
                                            .name = "invalid project name",
                                            .text = "description contains a control character"};
    gather_string_map<project_entry> read;
    auto add = [&](const entry_line& e) {
        project_entry entry;
        entry.stage = e.number;
        entry.secret = e.bytes;
        entry.description = e.fields.text;
        entry.line = e.line_no;
        std::string acl_path = acl_dir + "/" + std::string(e.fields.name);
        struct stat st;
        if (::stat(acl_path.c_str(), &st) == 0) {
            std::ifstream acl_in(acl_path);
            if (!acl_in)
                throw std::runtime_error("Failed to open file");
            entry.access = read_acl(acl_in);
        }
        read.emplace(std::string(e.fields.name), std::move(entry));
    };
    kept_lines kept = read_entry_lines(projects_file, rules, read, add);
    projects = std::move(read);
    projects_other_lines = std::move(kept);
    projects_saved_version = 0;
    projects_version = 0;
}

void gather_env::create_projects()
{
    print("init projects list");
    make_dir(repo_dir);
    make_dir(acl_dir);
    make_dir(data_dir);
    projects_other_lines.clear();
    projects_other_lines.emplace_back(std::string(gather_file::projects_header), 1);
    projects.clear();
    projects_saved_version = 0;
    projects_version = 1;
}

} // namespace vorn
