#include "vorn/split-command.hh"

#include "vorn/cli.hh"

namespace vorn {

std::vector<std::string> split_command(std::string_view cmd)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < cmd.size()) {
        while (i < cmd.size() && blank(cmd[i]))
            i++;
        if (i == cmd.size())
            break;
        std::string w;
        char quote = 0; // the quote character of the open quoted part
        for (; i < cmd.size() && (quote || !blank(cmd[i])); i++) {
            char c = cmd[i];
            if (quote == '\'') {
                if (c == '\'')
                    quote = 0;
                else
                    w += c;
            } else if (c == '\\' && i + 1 < cmd.size() &&
                       (cmd[i + 1] == '"' || cmd[i + 1] == '\\' ||
                        (!quote && cmd[i + 1] == '\''))) {
                w += cmd[++i];
            } else if (c == '"' || (c == '\'' && !quote)) {
                quote = quote ? 0 : c;
            } else {
                w += c;
            }
        }
        if (quote)
            throw reported_error("unmatched quote in command");
        words.push_back(std::move(w));
    }
    return words;
}

} // namespace vorn
