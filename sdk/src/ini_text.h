#pragma once

// The settings file's text: parsing into entries, and rewriting single lines while every other line stays
// byte for byte.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesksdk::ini {

struct Entry {
    std::string section;  // the spelling of the section's first header
    std::string name;
    std::string value;
};

// Entries in file order. Skipped: a UTF-8 BOM, lines before any section, lines without "=", empty names and
// empty values. Names and values are trimmed; quotes are kept.
std::vector<Entry> Parse(std::string_view text);

// The key of name in section: bare in "global" (exact spelling), else section + "_" + name.
std::string FoldKey(const std::string& section, const std::string& name);

class CDocument {
public:
    explicit CDocument(std::string_view text);

    // Replaces the first line of name in the first section of that name (both without case), else adds the
    // line after the section's last non-blank line, else appends the section and the line.
    void Write(const std::string& section, const std::string& name, const std::string& value);
    std::string Text() const;

private:
    struct Line {
        std::string text;
        std::string end;  // "", "\n", "\r\n" or "\r"
    };
    // A header line and the lines up to the next header; the first block holds the lines before any header.
    struct Block {
        std::vector<Line> lines;
        std::unordered_map<std::string, std::size_t> names;  // folded name -> its first line
        std::size_t lastNonBlank = 0;
    };
    std::vector<Block> m_blocks;
    std::unordered_map<std::string, std::size_t> m_sections;  // folded name -> its first block
    std::string m_end = "\n";                                 // the file's own line end for added lines
};

}  // namespace vesksdk::ini
