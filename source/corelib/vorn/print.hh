// Debug printing and message builders.
//
// vorn::print formats its arguments into one line of the process's debug trace, which is written
// to the standard error stream only when the environment variable VORN_DEBUG is set (to any
// value, also an empty one). Each line carries the writing thread's colour and the time since the
// previous line of any thread.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace vorn {

// Writes one trace line (or nothing when the trace is off). May throw std::system_error when the
// trace mutex cannot be locked.
void _do_print(const std::string& text);

// Whether trace lines are written (VORN_DEBUG is set): lets a caller skip building a costly line.
bool print_enabled();

// Inserts the arguments into the stream in order, with no separator; returns the stream.
template <typename... Args>
std::ostream& print_to(std::ostream& out, const Args&... args)
{
    return (out << ... << args);
}

// One trace line made of the arguments, inserted in order with no separator. The text is built
// even when the trace is off.
template <typename... Args>
void print(const Args&... args)
{
    std::ostringstream out;
    print_to(out, args...);
    _do_print(out.str());
}

// A message builder: inserts its arguments in order, with an optional separator between
// consecutive arguments. str_glue("invalid reply: ", reply).str() is the plain concatenation;
// str_glue(str_glue::sep{", "}, a, b, c).str() gives "a, b, c".
class str_glue {
public:
    struct sep {
        std::string_view text;
    };

    template <typename... Args>
    explicit str_glue(const Args&... args)
    {
        glue(args...);
    }

    template <typename... Args>
    explicit str_glue(sep separator, const Args&... args) : _sep(separator.text)
    {
        glue(args...);
    }

    std::string str() const { return _out.str(); }
    std::ostringstream& stream() { return _out; }

private:
    template <typename First, typename... Rest>
    void glue(const First& first, const Rest&... rest)
    {
        _out << first;
        ((_out << _sep << rest), ...);
    }
    void glue() {}

    std::string_view _sep;
    std::ostringstream _out;
};

} // namespace vorn
