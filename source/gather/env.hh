// The server's environment: the layout of its data directory, the accounts, the projects with
// their access lists, the table of who may commit what, and the signalling between the request
// handlers, which change accounts and projects, and the save thread, which writes them back.
//
// One environment exists per server process. It is loaded once on the main thread before any
// other thread uses it; afterwards the request handlers reach accounts and projects only through
// the four handle types below, each of which holds the matching reader/writer lock for its whole
// life, and through the few functions that take the same locks for one step (the log-in check,
// creation and its undoing). A handle may take the save mutex briefly while it holds its lock;
// the save thread never holds the save mutex while it takes a reader/writer lock. Whoever writes
// a file holds that file's mutex, taken before its reader/writer lock.
#pragma once

#include "gather/string-map.hh"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn {

class gather_env {
public:
    // 4 salt bytes and a 12-byte derived key (accounts), or the same shape for project secrets.
    using bytes16 = std::array<unsigned char, 16>;

    struct account_entry {
        std::uint32_t tier = 0; // 0 root, 1 admin, 2 annotator, 3 proofreader, 4 restricted,
                                // 10 locked, 99 nobody; smaller is more privileged
        bytes16 salt_hash{};    // all zero: the account takes the initial password
        std::string gecos;      // display name; never holds a control character
        std::int32_t line = 0;  // 1-based position in the accounts file
    };

    // One project's access list (read from its file, never changed while the server runs).
    struct acl {
        // User name to tier; 0 means the user keeps the account tier.
        gather_string_map<std::uint32_t> users;
        // (threshold, tier) pairs, sorted by threshold, ascending.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;

        // The tier this list grants a user whose account has the given tier; 0: no override.
        std::uint32_t get_tier(std::string_view user, std::uint32_t account_tier) const;
    };

    struct project_entry {
        std::uint32_t stage = 0; // 0 initial, 1 open, 2 guarded, 3 closed, 4 frozen
        bytes16 secret{};
        std::string description;     // never holds a control character
        std::unique_ptr<acl> access; // none when the project has no access list
        std::int32_t line = 0;
    };

    // Bits of dirty_flags.
    static constexpr std::uint32_t dirty_accounts = 1;
    static constexpr std::uint32_t dirty_projects = 2;
    static constexpr std::uint32_t dirty_acls = 4; // reserved: access lists never change
    static constexpr std::uint32_t dirty_stop = 0x100;

    // Key of commit_tiers: the stage above the 16-bit delta type.
    static constexpr std::uint64_t commit_tier_key(std::uint32_t stage, std::uint16_t type)
    {
        return (std::uint64_t{stage} << 16) | type;
    }

    const std::string key_file = "./private.key";
    const std::string cert_file = "./certificate";
    const std::string accounts_file = "./accounts";
    const std::string projects_file = "./projects";
    const std::string acl_dir = "./ACL";
    const std::string repo_dir = "./REPO";
    const std::string data_dir = "./DATA";
    const std::string state_dir = "./STATE";
    std::string docroot;
    const std::string server_id = "Vorn/1.1.0.11";

    gather_string_map<account_entry> accounts;
    std::vector<std::pair<std::string, std::int32_t>> accounts_other_lines;
    std::shared_mutex accounts_lock;
    std::int64_t accounts_saved_version = -1;
    std::int64_t accounts_version = -1;

    gather_string_map<project_entry> projects;
    std::vector<std::pair<std::string, std::int32_t>> projects_other_lines;
    std::shared_mutex projects_lock;
    std::int64_t projects_saved_version = -1;
    std::int64_t projects_version = -1;

    std::condition_variable save_cv;
    std::mutex save_mutex;
    std::uint32_t dirty_flags = 0; // guarded by save_mutex

    // Highest tier that may commit a delta type at a stage; see commit_tier_key.
    std::unordered_map<std::uint64_t, std::uint32_t> commit_tiers;

    // The file that holds the initial password, and its value as read by load(). An account
    // whose salt-and-hash is all zero accepts exactly this password; when it is empty (no file)
    // such an account accepts nothing.
    const std::string initial_password_file = "./initial-password";
    std::string initial_password;

    // Files whose save failed are tried again after this delay (guarded by save_mutex).
    std::chrono::milliseconds save_retry_delay{5000};
    std::uint32_t save_retry_flags = 0;
    // Set by the final save when a file could not be written; read after the save thread ended.
    bool final_save_failed = false;

    // Held by whoever writes the accounts or the projects file (the save thread or a handler
    // that needs its change on disk before it answers), so that writes of one file never
    // overlap and a failed write is undone before the next one begins. Taken before the file's
    // reader/writer lock, never while holding it.
    std::mutex accounts_file_mutex;
    std::mutex projects_file_mutex;

    gather_env();
    ~gather_env();
    gather_env(const gather_env&) = delete;
    gather_env& operator=(const gather_env&) = delete;

    // Makes the data directory the working directory and reads the accounts and projects files
    // with the access lists, or creates the initial state on first start. Throws CliErrorMsg
    // when the directory cannot be entered, std::runtime_error for everything else.
    void load(std::string_view dir);
    void read_accounts();
    void create_accounts();
    void read_projects();
    void create_projects();

    // The outcome of a log-in's password check; the tier and gecos only when it is right.
    struct login_match {
        bool ok = false;
        std::uint32_t tier = 99;
        std::string gecos;
    };
    // Checks a log-in: finds the account under the read lock and derives the key after
    // releasing it. An unknown name costs the same derivation and fails like a wrong password.
    // Throws std::runtime_error "Failed to calculate password hash." when the derivation fails.
    login_match check_login(std::string_view name, std::string_view password);

    // Every project's name, in no particular order.
    std::vector<std::string> project_names();

    // The tier limit of commit_tiers for a stage and delta type; 0 when there is no entry.
    std::uint32_t commit_tier(std::uint32_t stage, std::uint16_t type) const;

    // A stored file: the directory it must stay beneath (data_dir or state_dir) and its name
    // below that directory. Opened only beneath its root with no symbolic link followed (see
    // open-beneath.hh), so that a link planted in the data directory leads nowhere.
    struct stored_file {
        std::string root;
        std::string rel; // empty: the names failed their checks
        explicit operator bool() const noexcept { return !rel.empty(); }
        // root + "/" + rel, the path the process reaches the file by (and names it by).
        std::string path() const
        {
            std::string p;
            p.reserve(root.size() + 1 + rel.size()); // one allocation on every request's path
            p += root;
            p += '/';
            p += rel;
            return p;
        }
    };
    stored_file catalog_file(std::string_view project) const;
    stored_file data_file(std::string_view project, std::string_view file) const;
    stored_file state_file(std::string_view user, std::string_view project) const;

    // Path builders. Every name is validated (project names by the project-name check, user
    // names by the user-name check, file parts component by component); an invalid one gives an
    // empty string. With check set (always for state_path), a file whose status cannot be read
    // beneath its directory without following a symbolic link gives an empty string too.
    std::string repo_path(std::string_view project) const;
    std::string catalog_path(std::string_view project, bool check) const;
    std::string data_path(std::string_view project, std::string_view file, bool check) const;
    std::string state_path(std::string_view user, std::string_view project) const;

    class account_reader {
    public:
        account_reader(gather_env& env, std::string_view name);
        ~account_reader();
        account_reader(const account_reader&) = delete;
        account_reader& operator=(const account_reader&) = delete;

        explicit operator bool() const noexcept { return _ptr != nullptr; }
        std::uint32_t tier() const;
        const std::string& gecos() const;
        // True when the password is right for the held account. Throws std::runtime_error
        // "Failed to calculate password hash." when the derivation fails.
        bool check_password(std::string_view password) const;

    private:
        gather_env* _env;
        const account_entry* _ptr = nullptr;
        std::shared_lock<std::shared_mutex> _lock;
    };

    class account_writer {
    public:
        account_writer(gather_env& env, std::string_view name);
        ~account_writer();
        account_writer(const account_writer&) = delete;
        account_writer& operator=(const account_writer&) = delete;

        explicit operator bool() const noexcept { return _ptr != nullptr; }
        std::uint32_t tier() const;
        void set_tier(std::uint32_t tier);
        // Throws std::runtime_error "Permission denied." when the account is more privileged
        // than the caller; the salt-and-hash is computed before the writer is opened.
        void set_password(std::uint32_t caller_tier, const bytes16& salt_hash);

    private:
        friend class gather_env;
        account_writer(gather_env& env, std::unique_lock<std::shared_mutex> lock,
                       account_entry* ptr);

        gather_env* _env;
        account_entry* _ptr = nullptr;
        std::unique_lock<std::shared_mutex> _lock;
    };

    class project_reader {
    public:
        project_reader(gather_env& env, std::string_view name);
        ~project_reader();
        project_reader(const project_reader&) = delete;
        project_reader& operator=(const project_reader&) = delete;

        explicit operator bool() const noexcept { return _ptr != nullptr; }
        std::uint32_t stage() const;
        const std::string& description() const;
        // The project's access list, or null.
        const gather_env::acl* acl() const;
        // The secret as 32 lower-case hexadecimal digits.
        std::string secret_hex() const;

    private:
        gather_env* _env;
        const project_entry* _ptr = nullptr;
        std::shared_lock<std::shared_mutex> _lock;
    };

    class project_writer {
    public:
        project_writer(gather_env& env, std::string_view name);
        ~project_writer();
        project_writer(const project_writer&) = delete;
        project_writer& operator=(const project_writer&) = delete;

        explicit operator bool() const noexcept { return _ptr != nullptr; }
        std::uint32_t stage() const;
        void set_stage(std::uint32_t stage);
        // Throws std::runtime_error when the text holds a control character.
        void set_description(std::string_view text);

    private:
        friend class gather_env;
        project_writer(gather_env& env, std::unique_lock<std::shared_mutex> lock,
                       project_entry* ptr);

        gather_env* _env;
        project_entry* _ptr = nullptr;
        std::unique_lock<std::shared_mutex> _lock;
    };

    // A new account with tier 10 (locked). An existing name gives an empty writer. Throws
    // std::runtime_error, before taking any lock, for an invalid user name or a gecos with a
    // control character.
    account_writer create_account(std::string_view name, const bytes16& salt_hash,
                                  std::string_view gecos);
    // A new project with stage 0 (initial) and no access list. An existing name gives an empty
    // writer. Throws std::runtime_error for an invalid project name or a description with a
    // control character.
    project_writer create_project(std::string_view name, const bytes16& secret,
                                  std::string_view description);

    // The undoing of a creation whose save failed: removes the entry and closes the gap it
    // leaves in the file's line numbers. Nothing happens when there is no such entry.
    void remove_account(std::string_view name);
    void remove_project(std::string_view name);

    // One pass of the save thread: waits for a change, writes the changed files and returns
    // true; after stop_saving it makes the final save and returns false. A failing file is
    // reported on the standard error stream and tried again later; nothing is thrown.
    bool save_step();
    // Asks for the final save and wakes the save thread.
    void stop_saving();

    // The writers of the save thread: each rewrites its file when the file is behind the
    // entries in memory. Throw std::runtime_error on failure, leaving the file as it was.
    void save_accounts();
    void save_projects();
    // The same for a change that must be on disk before it is acknowledged (run off the
    // io_context thread): when the write fails, undo puts the entries in memory back before any
    // other write of the file may begin, and the failure is rethrown. undo must not throw.
    void save_accounts_now(const std::function<void()>& undo);
    void save_projects_now(const std::function<void()>& undo);

    // The document root: <datadir>/vorn/docroot for an installed layout, else the line of
    // <selfdir>/../source-dir followed by /gather/docroot, else selfdir itself.
    static std::string find_docroot(std::string_view datadir, std::string_view selfdir);

private:
    void write_accounts();
    void write_projects();
    void save_now(std::mutex& file_mutex, void (gather_env::*write)(),
                  const std::function<void()>& undo);
    void mark_dirty(std::uint32_t bits);
    void read_initial_password();
    void write_initial_password();
};

// Reads one access list; null when the stream holds no rule. Throws std::runtime_error
// ("invalid sep", "extra chars", "username invalid: " + reason, "Failed to read acl list.") or
// std::system_error for a number that is missing or too large.
std::unique_ptr<gather_env::acl> read_acl(std::istream& in);

} // namespace vorn
