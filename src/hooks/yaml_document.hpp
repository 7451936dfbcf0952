#pragma once
// A YAML configuration file held as plain data for editing and written back in block style.
//
// yaml-cpp reads the file. Scalars keep their text exactly and remember whether they were plain
// (the reader resolves them: 5, true, ~ ...) or quoted (always text), so everything the program
// does not edit reads back with the same values; mapping members keep their order; non-ASCII text
// is written as it is. What yaml-cpp does not report is lost on writing: comments (the comment
// lines that open the file are kept verbatim), anchor names (shared nodes are written with
// numbered anchors and aliases, so they stay shared), quoting and flow style.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tallyglow::hooks {

struct YamlMember;

struct YamlNode {
  enum class Kind { Null, Scalar, Sequence, Mapping, Alias };

  Kind kind = Kind::Null;
  std::string text = {};  // a scalar's text
  // "?" for a plain scalar or an untagged collection, "!" for a quoted scalar, else the explicit
  // tag (for example tag:yaml.org,2002:str).
  std::string tag = "?";
  // The anchor other nodes share this node by (0: none); for an alias, the anchor it refers to.
  int anchor = 0;
  std::vector<YamlNode> items = {};      // a sequence's elements
  std::vector<YamlMember> members = {};  // a mapping's members, in order

  static YamlNode mapping();
  static YamlNode sequence();
  // A scalar that always reads back as this text.
  static YamlNode string(std::string text);
  // A plain scalar, read back as whatever its text stands for (5 is a number).
  static YamlNode plain(std::string text);

  // Whether this is a scalar whose text is `value`, plain or quoted.
  bool is_text(std::string_view value) const;
  // Whether this node is shared with other places of the document (an alias, or anchored).
  bool shared() const { return kind == Kind::Alias || anchor != 0; }
  // A mapping's value for the scalar key `key`, or nullptr.
  YamlNode* find(std::string_view key);
  const YamlNode* find(std::string_view key) const;
};

struct YamlMember {
  YamlNode key;
  YamlNode value;
};

struct YamlDocument {
  std::string header = {};      // the comment lines that open the file, written back first
  YamlNode root = {};           // the top level (Null for an empty file)
  bool later_comments = false;  // comments after the header, which writing does not keep
  bool anchors = false;         // anchors, written back under numbers
};

// The largest file parse_yaml_document reads: a configuration file is a few kilobytes, and
// yaml-cpp takes seconds per megabyte, which a hook install must not spend.
inline constexpr std::size_t MAX_YAML_BYTES = 1024 * 1024;

// Parses UTF-8 YAML text (a leading byte-order mark is skipped). Throws std::runtime_error with
// yaml-cpp's message when the text is not YAML, and for text longer than MAX_YAML_BYTES or holding
// more than one document (writing it back would lose the others).
YamlDocument parse_yaml_document(std::string_view text);

// The document's text in block style, ended by a line feed. Throws std::runtime_error when the
// document cannot be written (an alias whose anchor is no longer in it).
std::string yaml_document_text(const YamlDocument& document);

}  // namespace tallyglow::hooks
