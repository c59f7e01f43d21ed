// Comment blocks for YAML text: the walk of a node tree that makes them, one pass over the text's
// parse events that finds the key line of each, and the writing of the commented text.
#pragma once

#include "lorvane.hpp"

#include <string>
#include <vector>

namespace lorvane {
namespace node {

// The blocks of one dump, each waiting for the key line of its key path. Key paths form a tree
// whose node 0 is the empty path: the root mapping of a document.
class CommentPlan {
  public:
    static constexpr int dead = -1;  // a path that no key of the text stands for

    CommentPlan() : paths_(1) {}
    int child(int path, py::handle name);      // the path one name longer, made on first use
    int find(int path, py::handle name) const;  // that path if some block needs it, else dead
    bool empty() const { return blocks_.empty(); }

    struct Block {
        int path;
        std::string lines;  // UTF-8 comment lines joined by line feeds, refused characters escaped
    };
    struct Path {
        py::object children;  // dict: name -> path index; null while it has none
        Py_ssize_t key_line = -1;
    };
    std::vector<Path> paths_;
    std::vector<Block> blocks_;
};

// Walks `node` with the key path `path` (`depth` names long): every node-valued field with a comment
// adds its block, the fields below first. With `by_alias`, a field dumped under another key than its
// name leads nowhere.
void plan_comments(Globals g, CommentPlan &plan, py::handle node, int path, Py_ssize_t depth, py::handle intent,
                   bool by_alias);

// The text's lines as YAML counts them and what its parse events tell about them.
struct TextLines {
    const char *text = nullptr;  // UTF-8, borrowed from the str; null: none
    std::vector<size_t> starts;  // line i is [starts[i], starts[i + 1]); its break included
    std::vector<char> inside;    // line i continues a value that starts on an earlier line
    size_t count() const { return starts.size() - 1; }
};

// Parses `text` once, noting each needed key line in `plan` and the lines inside multi-line values.
// False when the text is not YAML; `lines` then holds its lines alone, or nothing when UTF-8 cannot
// hold the text.
bool scan_text(Globals g, CommentPlan &plan, py::handle text, TextLines &lines);

// `text` with every placed block in front of its key line: a line feed, the block and a line feed,
// as the text search put them. Null when no block found its line.
py::object insert_blocks(const CommentPlan &plan, const TextLines &lines);

// The commented dump: `header` lines (the description, cut at every line boundary), then the lines of
// `lines`, each followed by an empty line unless a multi-line value goes on, and each block above its
// key line with one empty line before it.
py::object commented_text(const CommentPlan &plan, const TextLines &lines, py::handle description);

}  // namespace node
}  // namespace lorvane
