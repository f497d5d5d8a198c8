#include "start/module-spawn.hh"

#include <csignal>
#include <spawn.h>

extern char** environ;

namespace vorn {

namespace {

// Owners of the spawn attributes and file actions, destroyed on every path.
struct spawn_attr {
    posix_spawnattr_t a;
    spawn_attr() { posix_spawnattr_init(&a); }
    ~spawn_attr() { posix_spawnattr_destroy(&a); }
    spawn_attr(const spawn_attr&) = delete;
    spawn_attr& operator=(const spawn_attr&) = delete;
};

struct spawn_actions {
    posix_spawn_file_actions_t a;
    spawn_actions() { posix_spawn_file_actions_init(&a); }
    ~spawn_actions() { posix_spawn_file_actions_destroy(&a); }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
};

} // namespace

int spawn_detached(const std::string& path)
{
    spawn_attr attr;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setsigmask(&attr.a, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr.a, &all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                   POSIX_SPAWN_SETSIGDEF);
    spawn_actions actions;
    // The window's X connection, event descriptors and whatever else it holds stay with it.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
    if (rc != 0)
        return rc;
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn reports a failed exec (the child tells before it goes away), so rc says whether
    // the program runs.
    return posix_spawn(&pid, program.c_str(), &actions.a, &attr.a, argv, environ);
}

} // namespace vorn
