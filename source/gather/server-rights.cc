// The rights of an own-protocol session as they are now: an account can be demoted or locked
// while its sessions stay open, so the tiers a session carries are read again before each of its
// requests, as the HTTPS side does for each of its requests. An account that is gone is nobody.
#include "gather/server-priv.hh"

namespace vorn {

void gather_server::PRIV::refresh_rights(Session& session)
{
    if (session.user.empty())
        return; // never logged in: nobody, with nothing selected
    auth_info who{session.user, 99};
    {
        gather_env::account_reader acc(*env, session.user);
        if (acc)
            who.tier = acc.tier();
    }
    session.tier = who.tier;
    if (session.project.empty())
        return;
    // An account that may not select a project keeps none of its rights in the one it holds.
    session.project_tier = who.tier > 4 ? 99 : project_tier(who, session.project);
}

} // namespace vorn
