#include "ini_text.h"

#include "tavrin/sdk/text_fold.h"

namespace vesksdk::ini {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(static_cast<unsigned char>(a[i])) != FoldAscii(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Calls f(text, end) for every line; LF, CRLF and a lone CR end lines.
template <class F>
void ForEachLine(std::string_view text, F f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find_first_of("\r\n", start);
        if (stop == std::string_view::npos) {
            f(text.substr(start), std::string_view());
            return;
        }
        const std::size_t endLength =
            (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n') ? 2 : 1;
        f(text.substr(start, stop - start), text.substr(stop, endLength));
        start = stop + endLength;
    }
}

// The section name of a header line ("[name]"), or false.
bool Header(std::string_view line, std::string_view* name) {
    line = Trim(line);
    if (line.empty() || line.front() != '[') return false;
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return false;
    *name = Trim(line.substr(1, close - 1));
    return true;
}

// The trimmed name of a "name=value" line, or false.
bool LineName(std::string_view line, std::string_view* name) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    *name = Trim(line.substr(0, eq));
    return true;
}

}  // namespace

std::vector<Entry> Parse(std::string_view text) {
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    std::vector<std::string> sections;  // first spellings: repeated sections merge
    std::vector<Entry> entries;
    long current = -1;
    ForEachLine(text, [&](std::string_view line, std::string_view) {
        std::string_view name;
        if (Header(line, &name)) {
            current = -1;
            for (std::size_t i = 0; i < sections.size(); ++i) {
                if (EqualNoCase(sections[i], name)) current = static_cast<long>(i);
            }
            if (current < 0) {
                sections.emplace_back(name);
                current = static_cast<long>(sections.size() - 1);
            }
            return;
        }
        if (current < 0) return;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const std::string_view key = Trim(line.substr(0, eq));
        const std::string_view value = Trim(line.substr(eq + 1));
        if (key.empty() || value.empty()) return;
        entries.push_back(
            {sections[static_cast<std::size_t>(current)], std::string(key), std::string(value)});
    });
    return entries;
}

std::string FoldKey(const std::string& section, const std::string& name) {
    return section == "global" ? name : section + "_" + name;
}

CDocument::CDocument(std::string_view text) {
    bool first = true;
    ForEachLine(text, [&](std::string_view line, std::string_view end) {
        if (first && !end.empty()) m_end = std::string(end);
        if (!end.empty()) first = false;
        m_lines.push_back({std::string(line), std::string(end)});
    });
}

void CDocument::Write(const std::string& section, const std::string& name, const std::string& value) {
    const std::string text = name + "=" + value;
    std::size_t header = m_lines.size();
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        std::string_view found;
        std::string_view line = m_lines[i].text;
        if (i == 0 && line.substr(0, kBom.size()) == kBom) line.remove_prefix(kBom.size());
        if (Header(line, &found) && EqualNoCase(found, section)) {
            header = i;
            break;
        }
    }
    if (header == m_lines.size()) {
        if (!m_lines.empty() && m_lines.back().end.empty()) m_lines.back().end = m_end;
        m_lines.push_back({"[" + section + "]", m_end});
        m_lines.push_back({text, m_end});
        return;
    }
    std::size_t lastNonBlank = header;
    for (std::size_t i = header + 1; i < m_lines.size(); ++i) {
        std::string_view found;
        if (Header(m_lines[i].text, &found)) break;
        if (LineName(m_lines[i].text, &found) && EqualNoCase(found, name)) {
            m_lines[i].text = text;
            return;
        }
        if (!Trim(m_lines[i].text).empty()) lastNonBlank = i;
    }
    if (m_lines[lastNonBlank].end.empty()) m_lines[lastNonBlank].end = m_end;
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(lastNonBlank) + 1, Line{text, m_end});
}

std::string CDocument::Text() const {
    std::string out;
    for (const Line& line : m_lines) {
        out += line.text;
        out += line.end;
    }
    return out;
}

}  // namespace vesksdk::ini
