/*
 * Reads INI text into a list of entries and edits such text line by line. Parse keeps only usable
 * name=value pairs, while CDocument keeps all lines with their line ends, split into one block per
 * header, so that Text can join them again unchanged except where Write stepped in. Both walk the
 * text through ForEachLine and recognise sections through Header. CDocument finds sections and
 * names through maps from folded names to positions, which Write must keep in step with the lines.
 */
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

// The key under which names and sections are found without regard to ASCII case.
std::string Folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(FoldAscii(static_cast<unsigned char>(c)));
    return out;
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
        // CRLF counts as one end of length 2, or it would yield an extra empty line. For "a\r\nb"
        // stop is 1 and the next line starts at 3.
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
    // Text after the first closing bracket is ignored: "[ a ] x" names the section "a".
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
    std::vector<std::string> sections;                   // first spellings: repeated sections merge
    std::unordered_map<std::string, std::size_t> index;  // folded name -> its place in sections
    std::vector<Entry> entries;
    long current = -1;
    ForEachLine(text, [&](std::string_view line, std::string_view) {
        std::string_view name;
        if (Header(line, &name)) {
            // A repeated section keeps its first place: after "[Net]", a later "[NET]" finds the
            // same index, so its entries carry the section "Net".
            const auto [at, added] = index.emplace(Folded(name), sections.size());
            if (added) sections.emplace_back(name);
            current = static_cast<long>(at->second);
            return;
        }
        if (current < 0) return;
        // Only the first "=" splits, so "a = b=c" gives the name "a" and the value "b=c".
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
    // Block 0 exists even when the text starts with a header, so a size above 1 means that a
    // header has been seen.
    m_blocks.emplace_back();
    ForEachLine(text, [&](std::string_view line, std::string_view end) {
        // The first line end found is the one used for added lines; text without any keeps "\n".
        if (first && !end.empty()) m_end = std::string(end);
        if (!end.empty()) first = false;
        std::string_view headerText = line;
        // The mark is skipped only to recognise a header on the very first line; the stored line
        // keeps it.
        if (m_blocks.size() == 1 && m_blocks[0].lines.empty() && headerText.substr(0, kBom.size()) == kBom)
            headerText.remove_prefix(kBom.size());
        std::string_view found;
        if (Header(headerText, &found)) {
            m_sections.emplace(Folded(found), m_blocks.size());
            m_blocks.emplace_back();
        } else if (m_blocks.size() > 1) {
            Block& block = m_blocks.back();
            if (LineName(line, &found)) block.names.emplace(Folded(found), block.lines.size());
            if (!Trim(line).empty()) block.lastNonBlank = block.lines.size();
        }
        m_blocks.back().lines.push_back({std::string(line), std::string(end)});
    });
}

void CDocument::Write(const std::string& section, const std::string& name, const std::string& value) {
    std::string text = name + "=" + value;
    const auto found = m_sections.find(Folded(section));
    if (found == m_sections.end()) {
        for (auto last = m_blocks.rbegin(); last != m_blocks.rend(); ++last) {
            if (last->lines.empty()) continue;
            // The file's last line may lack an end; without one the new header would be joined to
            // it.
            if (last->lines.back().end.empty()) last->lines.back().end = m_end;
            break;
        }
        Block block;
        block.lines.push_back({"[" + section + "]", m_end});
        block.names.emplace(Folded(name), 1);
        block.lines.push_back({std::move(text), m_end});
        block.lastNonBlank = 1;
        m_sections.emplace(Folded(section), m_blocks.size());
        m_blocks.push_back(std::move(block));
        return;
    }
    Block& block = m_blocks[found->second];
    if (const auto line = block.names.find(Folded(name)); line != block.names.end()) {
        // The old line end stays, but spacing around the old name and value is lost.
        block.lines[line->second].text = std::move(text);
        return;
    }
    // Only blank lines follow the last non-blank one, so no indexed line moves.
    Line& after = block.lines[block.lastNonBlank];
    if (after.end.empty()) after.end = m_end;
    // With the lines "[a]", "x=1" and a blank one, lastNonBlank is 1 and the new line goes to 2,
    // before the blank.
    const std::size_t at = block.lastNonBlank + 1;
    block.lines.insert(block.lines.begin() + static_cast<std::ptrdiff_t>(at), Line{std::move(text), m_end});
    block.names.emplace(Folded(name), at);
    block.lastNonBlank = at;
}

std::string CDocument::Text() const {
    std::string out;
    for (const Block& block : m_blocks) {
        for (const Line& line : block.lines) {
            out += line.text;
            out += line.end;
        }
    }
    return out;
}

}  // namespace vesksdk::ini
