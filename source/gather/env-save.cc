// The save thread's side of the environment: the pass that waits for changes, and the writers
// that put the accounts and projects back on disk.
#include "gather/env-file-format.hh"
#include "gather/env.hh"
#include "vorn/print.hh"
#include "vorn/utility.hh"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace vorn {
namespace {

// Where one entry or kept line sits in the text built under the lock.
struct piece {
    std::int32_t line;
    std::size_t begin;
    std::size_t end;
};

struct file_texts {
    const char* update;      // log line before writing
    const char* update_done; // log line after the rename
    std::string open_failed;
    const char* write_failed;
    const char* close_failed;
};

// The fields of an entry line after its name.
struct line_fields {
    std::uint32_t number;
    const gather_env::bytes16& bytes;
    const std::string& text;
};

// Builds the file's text under the shared lock: every entry as name:number:hex:text, then every
// kept line, each recorded with its line number. Returns the change count the text reflects,
// or -1 when the file on disk is up to date.
template <typename Map, typename Fields>
std::int64_t build_text(std::shared_mutex& lock, const Map& entries,
                        const std::vector<std::pair<std::string, std::int32_t>>& other_lines,
                        const std::int64_t& saved_version, const std::int64_t& version,
                        Fields fields_of, std::string& text, std::vector<piece>& pieces)
{
    std::shared_lock held(lock);
    std::int64_t v = version;
    if (saved_version >= v)
        return -1;
    char hex[gather_file::hex_field_len];
    for (const auto& [name, entry] : entries) {
        std::size_t begin = text.size();
        line_fields f = fields_of(entry);
        dump_binary(hex, f.bytes.data(), static_cast<int>(f.bytes.size()));
        text += name;
        text += gather_file::field_sep;
        text += std::to_string(f.number);
        text += gather_file::field_sep;
        text.append(hex, sizeof hex);
        text += gather_file::field_sep;
        text += f.text;
        pieces.push_back({entry.line, begin, text.size()});
    }
    for (const auto& [line_text, line] : other_lines) {
        std::size_t begin = text.size();
        text += line_text;
        pieces.push_back({line, begin, text.size()});
    }
    return v;
}

// Writes all of data to fd; false on a failure.
bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the pieces in line order to file + "@new", makes it durable and renames it over the
// file, keeping the old one as a dated backup.
void write_file(const std::string& file, const std::string& text, std::vector<piece>& pieces,
                const file_texts& msg)
{
    print(msg.update);
    std::sort(pieces.begin(), pieces.end(),
              [](const piece& a, const piece& b) { return a.line < b.line; });
    std::string out;
    out.reserve(text.size() + pieces.size());
    for (const piece& p : pieces) {
        out.append(text, p.begin, p.end - p.begin);
        out += '\n';
    }
    std::string tmp = file + std::string(gather_file::new_suffix);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error(msg.open_failed);
    if (!write_all(fd, out.data(), out.size())) {
        ::close(fd);
        throw std::runtime_error(msg.write_failed);
    }
    // The new text must be on disk before it replaces the old one, or a crash could leave an
    // empty file under the real name.
    bool synced = ::fsync(fd) == 0;
    if (::close(fd) != 0 || !synced)
        throw std::runtime_error(msg.close_failed);
    rename_with_backup(tmp.c_str(), file.c_str());
    int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir); // the rename itself; the file is intact either way
        ::close(dir);
    }
    print(msg.update_done);
}

void raise_saved(std::shared_mutex& lock, std::int64_t& saved_version, std::int64_t v)
{
    std::unique_lock held(lock);
    if (saved_version < v)
        saved_version = v;
}

} // namespace

void gather_env::save_accounts()
{
    std::lock_guard hold(accounts_file_mutex);
    write_accounts();
}

void gather_env::save_projects()
{
    std::lock_guard hold(projects_file_mutex);
    write_projects();
}

void gather_env::save_now(std::mutex& file_mutex, void (gather_env::*write)(),
                          const std::function<void()>& undo)
{
    std::lock_guard hold(file_mutex);
    try {
        (this->*write)();
    } catch (...) {
        undo();
        throw;
    }
}

void gather_env::save_accounts_now(const std::function<void()>& undo)
{
    save_now(accounts_file_mutex, &gather_env::write_accounts, undo);
}

void gather_env::save_projects_now(const std::function<void()>& undo)
{
    save_now(projects_file_mutex, &gather_env::write_projects, undo);
}

void gather_env::write_accounts()
{
    std::string text;
    std::vector<piece> pieces;
    std::int64_t v = build_text(
        accounts_lock, accounts, accounts_other_lines, accounts_saved_version, accounts_version,
        [](const account_entry& e) {
            return line_fields{e.tier, e.salt_hash, e.gecos};
        },
        text, pieces);
    if (v < 0)
        return;
    write_file(accounts_file, text, pieces,
               {"Update passwd...", "Update passwd... DONE", "Failed to open passwd file.",
                "Failed to write line.", "Failed to close file."});
    raise_saved(accounts_lock, accounts_saved_version, v);
}

void gather_env::write_projects()
{
    std::string text;
    std::vector<piece> pieces;
    std::int64_t v = build_text(
        projects_lock, projects, projects_other_lines, projects_saved_version, projects_version,
        [](const project_entry& e) {
            return line_fields{e.stage, e.secret, e.description};
        },
        text, pieces);
    if (v < 0)
        return;
    write_file(projects_file, text, pieces,
               {"Update group...", "Update group... DONE", "Failed to open file: " + projects_file,
                "Failed to write line", "Failed to close file"});
    raise_saved(projects_lock, projects_saved_version, v);
}

bool gather_env::save_step()
{
    std::unique_lock lock(save_mutex);
    // A file that failed to save earlier is tried again after the delay, or sooner with the
    // next change.
    bool retry_due = false;
    while (dirty_flags == 0 && !retry_due) {
        if (save_retry_flags)
            retry_due = save_cv.wait_for(lock, save_retry_delay) == std::cv_status::timeout;
        else
            save_cv.wait(lock);
    }
    std::uint32_t flags = dirty_flags | save_retry_flags;
    bool final = flags & dirty_stop;
    dirty_flags = final ? dirty_stop : 0;
    save_retry_flags = 0;
    lock.unlock();

    if (final)
        print("save configs final");
    std::uint32_t failed = 0;
    auto run = [&](void (gather_env::*writer)(), const std::string& file, std::uint32_t bit) {
        if (!final && !(flags & bit))
            return;
        try {
            (this->*writer)();
        } catch (const std::exception& e) {
            std::cerr << "failed to save `" << file << "': " << e.what() << std::endl;
            failed |= bit;
        }
    };
    run(&gather_env::save_accounts, accounts_file, dirty_accounts);
    run(&gather_env::save_projects, projects_file, dirty_projects);
    if (final) {
        final_save_failed = failed != 0;
        return false;
    }
    if (failed) {
        lock.lock();
        save_retry_flags |= failed;
    }
    return true;
}

void gather_env::stop_saving()
{
    {
        std::lock_guard lock(save_mutex);
        dirty_flags |= dirty_stop;
    }
    save_cv.notify_one();
}

} // namespace vorn
