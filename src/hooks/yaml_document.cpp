/*
 * Reads a YAML settings file into a tree of YamlNodes that callers can edit, and writes that tree
 * back as text. parse_yaml_document drops a byte-order mark and keeps the opening comment lines as
 * a header. It refuses files over MAX_YAML_BYTES or with more than one document, then lets
 * Converter count every yaml-cpp node before converting, so that shared nodes become anchors and
 * aliases. yaml_document_text checks that each alias still follows its anchor, emits block style
 * with an indent of 2 and puts the saved header first; comments after the header are only flagged
 * in later_comments, not written back.
 */
#include "hooks/yaml_document.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/text.hpp"

namespace tallyglow::hooks {

namespace {

// Removed before anything else, so neither the comment scan nor the parser sees it.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// Core tags are written back in their short form: "tag:yaml.org,2002:str" becomes the secondary
// tag "str".
constexpr std::string_view CORE_TAG_PREFIX = "tag:yaml.org,2002:";

// Turns yaml-cpp's nodes into YamlNodes. yaml-cpp gives an alias the very node of its anchor, so
// a node met more than once is a shared one: the first meeting becomes an anchored node, the
// later ones aliases of it.
class Converter {
 public:
  // Counting covers the whole tree before any conversion, so convert knows at a node's first
  // meeting whether it is shared and must carry an anchor.
  explicit Converter(const YAML::Node& root) { count(root); }

  YamlNode convert(const YAML::Node& node) {
    const size_t index = lookup(node);
    // A later meeting of a shared node: its anchor was given at the first meeting, so only an
    // alias is made.
    if (seen_[index].count > 1 && seen_[index].anchor != 0) {
      YamlNode alias;
      alias.kind = YamlNode::Kind::Alias;
      alias.anchor = seen_[index].anchor;
      return alias;
    }
    YamlNode out;
    // Anchors are numbered 1, 2, … in conversion order; 0 means none. The number goes both on the
    // record, for later aliases, and on the node.
    if (seen_[index].count > 1) seen_[index].anchor = out.anchor = ++anchors_;
    // An untagged node is stored as "?", which emit writes with no tag.
    out.tag = node.Tag().empty() ? "?" : node.Tag();
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        out.kind = YamlNode::Kind::Scalar;
        out.text = node.Scalar();
        break;
      case YAML::NodeType::Sequence:
        out.kind = YamlNode::Kind::Sequence;
        for (const auto& item : node) out.items.push_back(convert(item));
        break;
      case YAML::NodeType::Map:
        out.kind = YamlNode::Kind::Mapping;
        for (const auto& member : node) {
          YamlNode key = convert(member.first);
          out.members.push_back({std::move(key), convert(member.second)});
        }
        break;
      // Null and undefined nodes both end up as Null.
      default:
        out.kind = YamlNode::Kind::Null;
        break;
    }
    return out;
  }

  bool any_anchor() const { return anchors_ != 0; }

 private:
  struct Seen {
    YAML::Node node;
    int count = 0;
    int anchor = 0;
  };

  // The index of `node`'s record, made on first sight. Nodes are looked up by their position in
  // the text first; yaml-cpp's identity test settles between nodes at one position.
  size_t lookup(const YAML::Node& node) {
    // Example: two nodes at one position, told apart by is(). Only an exact match returns;
    // otherwise a new record with a count of 0 is made.
    const auto range = by_position_.equal_range(node.Mark().pos);
    for (auto it = range.first; it != range.second; ++it) {
      if (seen_[it->second].node.is(node)) return it->second;
    }
    by_position_.emplace(node.Mark().pos, seen_.size());
    seen_.push_back({node, 0, 0});
    return seen_.size() - 1;
  }

  void count(const YAML::Node& node) {
    // Descent stops at a second meeting, so a shared subtree is counted once, and a node that
    // holds itself ends the recursion.
    if (++seen_[lookup(node)].count > 1) return;
    if (node.IsSequence()) {
      for (const auto& item : node) count(item);
    } else if (node.IsMap()) {
      for (const auto& member : node) {
        count(member.first);
        count(member.second);
      }
    }
  }

  std::vector<Seen> seen_;
  // Maps a text position to indexes into seen_; a multimap, because several nodes may report one
  // position.
  std::multimap<int, size_t> by_position_;
  int anchors_ = 0;
};

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool is_comment_line(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t");
  return first != std::string_view::npos && line[first] == '#';
}

// Whether `line` may hold a comment: a "#" that opens the line or follows a blank. A "#" inside a
// quoted text counts too, which at worst warns about a comment that was none.
bool may_hold_comment(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    // Example: "a: b # c" gives true, "a#b" gives false.
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return true;
  }
  return false;
}

// Splits `text` into the comment lines that open it (with the blank lines among and right after
// them) and whether any comment follows later.
void scan_comments(std::string_view text, YamlDocument& document) {
  size_t header_end = 0;
  bool header_has_comment = false;
  bool in_header = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    // Only the leading run of blank and comment lines counts. Example: "# x\n\nkey: 1\n" gives the
    // header "# x\n\n", and header_end stops moving once "key: 1" is met.
    if (in_header && (is_blank(line) || is_comment_line(line))) {
      header_has_comment = header_has_comment || is_comment_line(line);
      header_end = end;
    } else {
      in_header = false;
      if (may_hold_comment(line)) document.later_comments = true;
    }
    start = end;
  }
  // A header made only of blank lines is not kept.
  if (header_has_comment) {
    document.header = std::string(text.substr(0, header_end));
    // A header that ends the file without a newline gets one, so the body starts on its own line.
    if (!document.header.ends_with('\n')) document.header += '\n';
  }
}

void emit(YAML::Emitter& out, const YamlNode& node) {
  if (node.kind == YamlNode::Kind::Alias) {
    out << YAML::Alias(std::to_string(node.anchor));
    return;
  }
  if (node.anchor != 0) out << YAML::Anchor(std::to_string(node.anchor));
  // "?" (plain) and "!" (quoted string) write no tag; "!" only changes the quoting below.
  if (node.tag != "?" && node.tag != "!") {
    if (node.tag.starts_with(CORE_TAG_PREFIX)) {
      out << YAML::SecondaryTag(node.tag.substr(CORE_TAG_PREFIX.size()));
    } else {
      out << YAML::VerbatimTag(node.tag);
    }
  }
  switch (node.kind) {
    case YamlNode::Kind::Scalar:
      // Double quotes keep a text such as "true" or "123" a string when it is read again.
      if (node.tag == "!") out << YAML::DoubleQuoted;
      out << node.text;
      break;
    case YamlNode::Kind::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node.items) emit(out, item);
      out << YAML::EndSeq;
      break;
    case YamlNode::Kind::Mapping:
      out << YAML::BeginMap;
      for (const auto& member : node.members) {
        out << YAML::Key;
        emit(out, member.key);
        out << YAML::Value;
        emit(out, member.value);
      }
      out << YAML::EndMap;
      break;
    default:
      out << YAML::Null;
      break;
  }
}

// Whether every alias refers to an anchor written before it.
bool aliases_resolve(const YamlNode& node, std::vector<int>& anchors) {
  if (node.kind == YamlNode::Kind::Alias) {
    return std::find(anchors.begin(), anchors.end(), node.anchor) != anchors.end();
  }
  // Anchors are recorded in the same depth-first order in which emit writes nodes. An alias met
  // before its anchor's node in that order therefore fails.
  if (node.anchor != 0) anchors.push_back(node.anchor);
  for (const auto& item : node.items) {
    if (!aliases_resolve(item, anchors)) return false;
  }
  for (const auto& member : node.members) {
    if (!aliases_resolve(member.key, anchors) || !aliases_resolve(member.value, anchors)) {
      return false;
    }
  }
  return true;
}

}  // namespace

YamlNode YamlNode::mapping() {
  YamlNode node;
  node.kind = Kind::Mapping;
  return node;
}

YamlNode YamlNode::sequence() {
  YamlNode node;
  node.kind = Kind::Sequence;
  return node;
}

YamlNode YamlNode::string(std::string value) {
  YamlNode node;
  node.kind = Kind::Scalar;
  // "!" marks a scalar that emit writes double-quoted.
  node.tag = "!";
  node.text = std::move(value);
  return node;
}

YamlNode YamlNode::plain(std::string value) {
  YamlNode node = string(std::move(value));
  // "?" is written unquoted, leaving its type to the reader.
  node.tag = "?";
  return node;
}

bool YamlNode::is_text(std::string_view value) const {
  return kind == Kind::Scalar && text == value;
}

YamlNode* YamlNode::find(std::string_view key) {
  for (auto& member : members) {
    if (member.key.is_text(key)) return &member.value;
  }
  return nullptr;
}

const YamlNode* YamlNode::find(std::string_view key) const {
  // Like the non-const form, returns the value of the first member whose key is a scalar with this
  // text.
  return const_cast<YamlNode*>(this)->find(key);
}

YamlDocument parse_yaml_document(std::string_view text) {
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  YamlDocument document;
  scan_comments(text, document);
  // The limit is given in the message in whole KiB.
  if (text.size() > MAX_YAML_BYTES) {
    throw std::runtime_error("the file is larger than " + std::to_string(MAX_YAML_BYTES / 1024) +
                             " KiB");
  }
  YAML::Node root;
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    // Writing back keeps one document only: a file of several is refused, never cut short.
    if (documents.size() > 1) {
      throw std::runtime_error("the file holds " + std::to_string(documents.size()) +
                               " YAML documents; only a file of one can be edited");
    }
    // Empty text gives no documents; root then stays yaml-cpp's null node and converts to a Null
    // node.
    if (!documents.empty()) root = documents.front();
  } catch (const YAML::Exception& error) {
    // yaml-cpp's parse errors reach callers as std::runtime_error, the same type as the refusals
    // above.
    throw std::runtime_error(error.what());
  }
  Converter converter(root);
  document.root = converter.convert(root);
  document.anchors = converter.any_anchor();
  return document;
}

std::string yaml_document_text(const YamlDocument& document) {
  std::vector<int> anchors;
  // An edit may have removed the anchored node while keeping an alias of it; such a tree is
  // refused rather than written.
  if (!aliases_resolve(document.root, anchors)) {
    throw std::runtime_error("an alias would refer to an anchor that is no longer written");
  }
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  emit(out, document.root);
  if (!out.good()) throw std::runtime_error(out.GetLastError());
  // The kept header comes first, then the emitted body with a closing newline.
  return document.header + out.c_str() + "\n";
}

}  // namespace tallyglow::hooks
