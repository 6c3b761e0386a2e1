// velk_sim's lines on standard output read back, as a script reads them:
// "port PATH link LINK" when a device comes, "gone PATH link LINK" when it
// leaves, with "udc UDC" in place of the link for a USB gadget's device.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::testing {

struct SimLine {
    bool present = true;  // "port" (true) or "gone"
    std::string port;     // the device side's node
    std::string link;     // empty for a gadget's device
    std::string udc;      // empty for a pseudo-terminal's
};

// No value for a line of any other form (an error, where standard error is
// read with it).
inline std::optional<SimLine> parse_sim_line(std::string_view line) {
    SimLine parsed;
    if (line.substr(0, 5) == "port ") {
        parsed.present = true;
    } else if (line.substr(0, 5) == "gone ") {
        parsed.present = false;
    } else {
        return std::nullopt;
    }
    line.remove_prefix(5);
    const auto space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) {
        return std::nullopt;
    }
    parsed.port = std::string(line.substr(0, space));
    line.remove_prefix(space + 1);
    // The name is the rest of the line, spaces and all.
    if (line.substr(0, 5) == "link " && line.size() > 5) {
        parsed.link = std::string(line.substr(5));
    } else if (line.substr(0, 4) == "udc " && line.size() > 4) {
        parsed.udc = std::string(line.substr(4));
    } else {
        return std::nullopt;
    }
    return parsed;
}

// The lines of `text` that are velk_sim's, in order.
inline std::vector<SimLine> sim_lines_of(std::string_view text) {
    std::vector<SimLine> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            break;  // a line not yet whole
        }
        if (auto line = parse_sim_line(text.substr(0, end))) {
            lines.push_back(std::move(*line));
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace velk::testing
