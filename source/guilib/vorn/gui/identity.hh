// Who the Qt programs are to Qt: the organisation under which QSettings stores every program's
// settings (the login history among them), and the desktop identifier that names the window icon.
// Every Qt program of the system gets these from the application object; nothing else sets them.
#pragma once

namespace vorn::gui {

inline constexpr const char organization_name[] = "Vorn";
inline constexpr const char organization_domain[] = "vornproject.org";
inline constexpr const char application_name[] = "Vorn";
// Reverse-domain identifier; also the theme name of the application's icon.
inline constexpr const char desktop_id[] = "org.vornproject.Vorn";

} // namespace vorn::gui
