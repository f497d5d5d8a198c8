/*
 * Keeps the accounts, projects and commit permissions in memory, answers questions about them and
 * turns names into paths of stored files. Reader and writer objects are lock guards: building one
 * takes accounts_lock or projects_lock and looks the name up, and the lock stays held while the
 * object lives. A change needs the exclusive lock, an edited entry, a raised version and a dirty
 * bit, followed by a wake-up of save_cv. The save pass compares the version with the last saved
 * one, so a dirty bit alone writes nothing. Tiers are numbers where a lower one means more rights,
 * with root at 0.
 */
#include "gather/env.hh"

#include "gather/hashing.hh"
#include "gather/name-check.hh"
#include "gather/open-beneath.hh"
#include "vorn/assert.hh"
#include "vorn/commit-info.hh"
#include "vorn/paths.hh"
#include "vorn/utility.hh"

#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sys/stat.h>

namespace vorn {
namespace {

// One stage's row of the commit permission table, as (delta type, highest tier) pairs.
void add_commit_tiers(std::unordered_map<std::uint64_t, std::uint32_t>& table, stage st,
                      std::initializer_list<std::pair<delta_type, tier>> row)
{
    for (auto [type, limit] : row) {
        auto key = gather_env::commit_tier_key(static_cast<std::uint32_t>(st),
                                               static_cast<std::uint16_t>(type));
        // emplace never overwrites, so a pair listed twice in a row would silently keep its first
        // limit; the assertion turns that into a failure at start-up.
        bool ins = table.emplace(key, static_cast<std::uint32_t>(limit)).second;
        vorn_assert(ins);
    }
}

// Whether the file's status can be read beneath its directory, no symbolic link followed.
bool present(const gather_env::stored_file& f)
{
    // O_PATH needs no read permission on the file itself, so a file that exists but cannot be read
    // still counts as present.
    return static_cast<bool>(gather_fs::open_beneath(f.root, f.rel, O_PATH));
}

// A file part below a project's data directory: relative, with no empty, "." or ".."
// component and no NUL byte.
bool valid_file_part(std::string_view file)
{
    if (file.empty() || file.front() == '/')
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = file.find('/', start);
        // For the last component end is npos, and the huge count is cut to the rest of the string
        // by substr. "a/" is refused: the second round starts at 2, the end of the string, and
        // gets an empty component. "a//b" fails the same way in its middle.
        std::string_view comp = file.substr(start, end - start);
        if (comp.empty() || comp == "." || comp == ".." ||
            comp.find('\0') != std::string_view::npos)
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

// Removes a created entry; every later line moves up by one, so that the numbers stay those of
// the file and the next new entry takes the end. False when there is no such entry.
template <class Map>
bool remove_entry(Map& entries, std::vector<std::pair<std::string, std::int32_t>>& other_lines,
                  std::string_view name)
{
    auto it = entries.find(name);
    if (it == entries.end())
        return false;
    std::int32_t gone = it->second.line;
    entries.erase(it);
    for (auto& [key, entry] : entries)
        if (entry.line > gone)
            --entry.line;
    for (auto& [text, line] : other_lines)
        if (line > gone)
            --line;
    return true;
}

} // namespace

gather_env::gather_env() : docroot(find_docroot(datadir(), selfdir()))
{
    // A missing entry allows root alone: reset_proofread_0_ has none at any stage, and stages
    // above frozen have none at all.
    using enum delta_type;
    constexpr tier admin = tier::admin, annotator = tier::annotator,
                   proofreader = tier::proofreader;
    add_commit_tiers(commit_tiers, stage::initial,
                     {{add_edge_, proofreader},
                      {add_prop_, proofreader},
                      {chg_prop_, annotator},
                      {add_patch_, admin},
                      {del_patch_, proofreader},
                      {proofread_, proofreader},
                      {reset_proofread_, admin}});
    // The same limits as for the initial stage, but stored under their own keys, so one stage can
    // be changed without the other.
    add_commit_tiers(commit_tiers, stage::open,
                     {{add_edge_, proofreader},
                      {add_prop_, proofreader},
                      {chg_prop_, annotator},
                      {add_patch_, admin},
                      {del_patch_, proofreader},
                      {proofread_, proofreader},
                      {reset_proofread_, admin}});
    // Guarded: new edges and deletions need an annotator, property changes are open wider.
    add_commit_tiers(commit_tiers, stage::guarded,
                     {{add_edge_, annotator},
                      {add_prop_, proofreader},
                      {chg_prop_, proofreader},
                      {add_patch_, admin},
                      {del_patch_, annotator},
                      {proofread_, proofreader},
                      {reset_proofread_, admin}});
    // Closed differs from guarded in three types: add_prop_, chg_prop_ and proofread_ go from
    // proofreader to annotator.
    add_commit_tiers(commit_tiers, stage::closed,
                     {{add_edge_, annotator},
                      {add_prop_, annotator},
                      {chg_prop_, annotator},
                      {add_patch_, admin},
                      {del_patch_, annotator},
                      {proofread_, annotator},
                      {reset_proofread_, admin}});
    add_commit_tiers(commit_tiers, stage::frozen,
                     {{add_edge_, admin},
                      {add_prop_, admin},
                      {chg_prop_, admin},
                      {add_patch_, admin},
                      {del_patch_, admin},
                      {proofread_, admin},
                      {reset_proofread_, admin}});
}

gather_env::~gather_env() = default;

// Tries three places in order: an installed data directory ("/usr/share" gives
// "/usr/share/vorn/docroot"), then the source tree named by the first line of the source-dir file
// beside the program's directory, then the program's directory itself. A missing source-dir file
// or an empty first line falls through to the last.
std::string gather_env::find_docroot(std::string_view datadir, std::string_view selfdir)
{
    if (!datadir.empty())
        return std::string(datadir) + "/vorn/docroot";
    std::ifstream in(std::string(selfdir) + "/../source-dir");
    std::string line;
    if (in && std::getline(in, line) && !line.empty())
        return line + "/gather/docroot";
    return std::string(selfdir);
}

std::uint32_t gather_env::commit_tier(std::uint32_t stage, std::uint16_t type) const
{
    auto it = commit_tiers.find(commit_tier_key(stage, type));
    return it == commit_tiers.end() ? 0 : it->second;
}

gather_env::login_match gather_env::check_login(std::string_view name, std::string_view password)
{
    // The hash is copied out, not pointed to, because the entry may be changed or removed as soon
    // as the shared lock is released.
    std::optional<bytes16> stored;
    login_match m;
    {
        std::shared_lock lock(accounts_lock);
        auto it = accounts.find(name);
        if (it != accounts.end()) {
            stored = it->second.salt_hash;
            m.tier = it->second.tier;
            m.gecos = it->second.gecos;
        }
    }
    // The derivation runs with no lock held, so slow checks never hold up a writer.
    m.ok = stored ? verify_password(*stored, password, initial_password)
                  : verify_unknown_password(password);
    // The tier and gecos were filled in before the password was checked, so they are overwritten
    // here. A wrong password and an unknown name thus give the same result: not ok, tier 99, empty
    // gecos.
    if (!m.ok) {
        m.tier = 99;
        m.gecos.clear();
    }
    return m;
}

// Returns copies, since views into the map would need the lock. A listed project may be gone by
// the time the caller looks it up.
std::vector<std::string> gather_env::project_names()
{
    std::shared_lock lock(projects_lock);
    std::vector<std::string> names;
    names.reserve(projects.size());
    for (const auto& [name, entry] : projects)
        names.push_back(name);
    return names;
}

// The name becomes a path component, so an invalid one gives an empty string, which callers must
// test for. Whether the repository exists is not checked.
std::string gather_env::repo_path(std::string_view project) const
{
    if (!valid_project_name(project))
        return {};
    return repo_dir + "/" + std::string(project) + ".repo";
}

// Root and relative part stay separate so that the file can be opened beneath the root. An invalid
// name gives an empty stored_file, which the path methods below turn into an empty string.
gather_env::stored_file gather_env::catalog_file(std::string_view project) const
{
    if (!valid_project_name(project))
        return {};
    return {data_dir, std::string(project) + ".catalog"};
}

gather_env::stored_file gather_env::data_file(std::string_view project, std::string_view file) const
{
    // Opening beneath data_dir would not keep projects apart: "demo" with "../other/x" stays
    // inside data_dir but lands in another project. The check of the file part is what rules that
    // out.
    if (!valid_project_name(project) || !valid_file_part(file))
        return {};
    return {data_dir, std::string(project) + "/" + std::string(file)};
}

gather_env::stored_file gather_env::state_file(std::string_view user,
                                               std::string_view project) const
{
    if (!valid_username(user) || !valid_project_name(project))
        return {};
    return {state_dir, std::string(user) + "@" + std::string(project) + ".tmp"};
}

// With check false the path is returned even if no file is there yet; with check true a missing
// file gives an empty string. state_path has no such switch and does the check each time.
std::string gather_env::catalog_path(std::string_view project, bool check) const
{
    stored_file f = catalog_file(project);
    if (!f || (check && !present(f)))
        return {};
    return f.path();
}

std::string gather_env::data_path(std::string_view project, std::string_view file, bool check) const
{
    stored_file f = data_file(project, file);
    if (!f || (check && !present(f)))
        return {};
    return f.path();
}

std::string gather_env::state_path(std::string_view user, std::string_view project) const
{
    stored_file f = state_file(user, project);
    if (!f || !present(f))
        return {};
    return f.path();
}

// Callers hold accounts_lock or projects_lock exclusively, so save_mutex is the inner lock here.
// save_step must therefore release save_mutex before its writers take those locks, or the two
// could deadlock. If the save thread picks the bit up at once, its writer still waits for the
// change to finish. Nothing is woken here; that is left to the caller.
void gather_env::mark_dirty(std::uint32_t bits)
{
    std::lock_guard lock(save_mutex);
    dirty_flags |= bits;
}

// Accounts.

gather_env::account_reader::account_reader(gather_env& env, std::string_view name)
    : _env(&env), _lock(env.accounts_lock)
{
    auto it = env.accounts.find(name);
    if (it != env.accounts.end())
        _ptr = &it->second;
}

gather_env::account_reader::~account_reader() = default;

std::uint32_t gather_env::account_reader::tier() const
{
    vorn_assert(_ptr);
    return _ptr->tier;
}

// The reference points into the map and is valid only while this reader holds the lock; copy the
// text to keep it longer.
const std::string& gather_env::account_reader::gecos() const
{
    vorn_assert(_ptr);
    return _ptr->gecos;
}

// Unlike check_login, this runs the password check with the reader's lock held, so writers wait
// until it is done.
bool gather_env::account_reader::check_password(std::string_view password) const
{
    vorn_assert(_ptr);
    return verify_password(_ptr->salt_hash, password, _env->initial_password);
}

gather_env::account_writer::account_writer(gather_env& env, std::string_view name)
    : _env(&env), _lock(env.accounts_lock)
{
    auto it = env.accounts.find(name);
    if (it != env.accounts.end()) {
        _ptr = &it->second;
        // Set when the writer opens, before anything has changed. If no setter follows, the
        // version stays as it was and the save pass leaves the file alone.
        env.mark_dirty(dirty_accounts);
    }
}

// Takes over the lock create_account already holds, so no other thread can get in between
// insertion and the caller's first setter. A null ptr means the name was taken; the destructor
// then wakes nobody.
gather_env::account_writer::account_writer(gather_env& env,
                                           std::unique_lock<std::shared_mutex> lock,
                                           account_entry* ptr)
    : _env(&env), _ptr(ptr), _lock(std::move(lock))
{
}

gather_env::account_writer::~account_writer()
{
    // Wake the save thread before the lock goes: its writer then waits for the lock and sees
    // the finished change.
    if (_ptr)
        _env->save_cv.notify_one();
}

std::uint32_t gather_env::account_writer::tier() const
{
    vorn_assert(_ptr);
    return _ptr->tier;
}

void gather_env::account_writer::set_tier(std::uint32_t tier)
{
    vorn_assert(_ptr);
    _ptr->tier = tier;
    // Without this step build_text would find the saved version still current and the new tier
    // would be lost at the next start.
    ++_env->accounts_version;
}

void gather_env::account_writer::set_password(std::uint32_t caller_tier, const bytes16& salt_hash)
{
    vorn_assert(_ptr);
    // A caller may set the password of an account with the same or a higher tier number: caller 2
    // passes for account 2 or 3 and is denied for account 1. The throw comes before the hash and
    // version are touched.
    if (_ptr->tier < caller_tier)
        throw std::runtime_error("Permission denied.");
    _ptr->salt_hash = salt_hash;
    ++_env->accounts_version;
}

gather_env::account_writer
gather_env::create_account(std::string_view name, const bytes16& salt_hash, std::string_view gecos)
{
    // Both checks stand before the insertion because the reader of the accounts file throws on an
    // invalid name or a control character in the text; one such entry on disk would stop the next
    // start.
    check_username(name);
    check_text_field(gecos, "Gecos");
    std::unique_lock lock(accounts_lock);
    auto [it, inserted] = accounts.try_emplace(std::string(name));
    if (!inserted)
        return account_writer(*this, std::move(lock), nullptr);
    account_entry& entry = it->second;
    entry.tier = static_cast<std::uint32_t>(tier::locked);
    entry.salt_hash = salt_hash;
    entry.gecos = gecos;
    entry.line = static_cast<std::int32_t>(accounts.size() + accounts_other_lines.size());
    ++accounts_version;
    mark_dirty(dirty_accounts);
    return account_writer(*this, std::move(lock), &entry);
}

void gather_env::remove_account(std::string_view name)
{
    std::unique_lock lock(accounts_lock);
    if (!remove_entry(accounts, accounts_other_lines, name))
        return;
    ++accounts_version;
    mark_dirty(dirty_accounts);
    // There is no writer object whose destructor would wake the save thread, so it is done here.
    save_cv.notify_one();
}

// Projects.

gather_env::project_reader::project_reader(gather_env& env, std::string_view name)
    : _env(&env), _lock(env.projects_lock)
{
    auto it = env.projects.find(name);
    if (it != env.projects.end())
        _ptr = &it->second;
}

gather_env::project_reader::~project_reader() = default;

std::uint32_t gather_env::project_reader::stage() const
{
    vorn_assert(_ptr);
    return _ptr->stage;
}

const std::string& gather_env::project_reader::description() const
{
    vorn_assert(_ptr);
    return _ptr->description;
}

// Null when the project has no access list, as when read_projects found no file for it. Use the
// pointer only while the reader lives.
const gather_env::acl* gather_env::project_reader::acl() const
{
    vorn_assert(_ptr);
    return _ptr->access.get();
}

std::string gather_env::project_reader::secret_hex() const
{
    vorn_assert(_ptr);
    // Two digits a byte, so 16 bytes give 32 characters, the same form as in the projects file.
    std::string text(2 * _ptr->secret.size(), '0');
    dump_binary(text.data(), _ptr->secret.data(), static_cast<int>(_ptr->secret.size()));
    return text;
}

gather_env::project_writer::project_writer(gather_env& env, std::string_view name)
    : _env(&env), _lock(env.projects_lock)
{
    auto it = env.projects.find(name);
    if (it != env.projects.end()) {
        _ptr = &it->second;
        env.mark_dirty(dirty_projects);
    }
}

gather_env::project_writer::project_writer(gather_env& env,
                                           std::unique_lock<std::shared_mutex> lock,
                                           project_entry* ptr)
    : _env(&env), _ptr(ptr), _lock(std::move(lock))
{
}

gather_env::project_writer::~project_writer()
{
    if (_ptr)
        _env->save_cv.notify_one();
}

std::uint32_t gather_env::project_writer::stage() const
{
    vorn_assert(_ptr);
    return _ptr->stage;
}

void gather_env::project_writer::set_stage(std::uint32_t stage)
{
    vorn_assert(_ptr);
    _ptr->stage = stage;
    ++_env->projects_version;
}

void gather_env::project_writer::set_description(std::string_view text)
{
    vorn_assert(_ptr);
    check_text_field(text, "Description");
    // Clearing an already empty description is no change and raises no version. Setting the same
    // non-empty text again does count as one and causes a write.
    if (text.empty() && _ptr->description.empty())
        return;
    _ptr->description = text;
    ++_env->projects_version;
}

gather_env::project_writer gather_env::create_project(std::string_view name, const bytes16& secret,
                                                      std::string_view description)
{
    check_project_name(name);
    check_text_field(description, "Description");
    std::unique_lock lock(projects_lock);
    auto [it, inserted] = projects.try_emplace(std::string(name));
    if (!inserted)
        return project_writer(*this, std::move(lock), nullptr);
    project_entry& entry = it->second;
    entry.stage = 0;
    entry.secret = secret;
    entry.description = description;
    entry.line = static_cast<std::int32_t>(projects.size() + projects_other_lines.size());
    ++projects_version;
    mark_dirty(dirty_projects);
    return project_writer(*this, std::move(lock), &entry);
}

// Drops the list entry only; the project's repository, catalog and data files are not touched
// here. An unknown name is ignored.
void gather_env::remove_project(std::string_view name)
{
    std::unique_lock lock(projects_lock);
    if (!remove_entry(projects, projects_other_lines, name))
        return;
    ++projects_version;
    mark_dirty(dirty_projects);
    save_cv.notify_one();
}

// Access lists.

std::uint32_t gather_env::acl::get_tier(std::string_view user, std::uint32_t account_tier) const
{
    // An entry for the user decides alone, even when the pairs below would give another tier.
    auto it = users.find(user);
    if (it != users.end())
        return it->second;
    // The first pair that fits wins, so the order of pairs matters. With (2, 1) before (10, 5),
    // account tier 2 gets 1 and account tier 3 gets 5; in the reverse order both would get 5.
    for (auto [threshold, tier] : pairs)
        if (threshold >= account_tier)
            return tier;
    return 0;
}

} // namespace vorn
