/*
 * Replaces, inserts or deletes one cell of a Jupyter notebook. The file is read and parsed whole,
 * the change is made on a copy of its cell list, and the list is put back before the notebook is
 * encoded again and written once. Every refusal returns before that write, so a bad argument
 * leaves the file unchanged. New source text goes through notebookSource, which cuts it into the
 * list of lines that notebooks store.
 */
#include "kestrix/builtin/builtin_notebook.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "kestrix/builtin/builtin_diff.h"
#include "kestrix/builtin/files_internal.h"

namespace kestrix {
namespace {

// The JSON kind as Go's decoder names it in its errors.
const char* kindName(const Json& v) {
  // Objects have no branch: the caller has already ruled them out, so null is what remains at the
  // end.
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return "null";
}

// Works in three steps: find the target cell, apply the mode, write the result. The order of the
// first two matters, because delete and replace use the target without testing it again.
base::Result<ToolResult> edit(const builtinEnv* env, const Json& args) {
  std::string path = argText(args, "path");
  if (path.empty()) return bErr("notebook_edit: path is required");
  auto resolved = builtinEnv::resolveBeneath(env, path);
  if (!resolved) return bErr("notebook_edit: " + resolved.error().message());
  auto before = internal::readToolFile(*resolved);
  if (!before) return bErr("notebook_edit: " + before.error().message());

  auto parsed = base::json::Parse(*before);
  if (!parsed) {
    return bErr(fmt::format("notebook_edit: {} is not a notebook: {}", path,
                            parsed.error().message()));
  }
  Json notebook = std::move(*parsed);
  if (!notebook.is_object()) {
    // The doubled braces are fmt's escape and print as {}. A file holding [1] is reported as an
    // array.
    return bErr(fmt::format(
        "notebook_edit: {} is not a notebook: json: cannot unmarshal {} into Go value of type "
        "map[string]interface {{}}",
        path, kindName(notebook)));
  }
  // A notebook without a list of cells is treated as having none, so an insert can still add the
  // first one.
  Json cells = Json::array();
  if (auto it = notebook.find("cells"); it != notebook.end() && it->is_array()) cells = *it;
  std::string mode = argText(args, "edit_mode");
  if (mode.empty()) mode = "replace";

  std::string cellId = argText(args, "cell_id");
  // Stays empty only for an insert that names no cell. In the other modes the checks below either
  // set it or return.
  std::optional<int64_t> target;
  const int64_t count = static_cast<int64_t>(cells.size());
  // An id takes precedence over an index, and an unknown id is an error even if cell_index is also
  // given. With duplicate ids the first cell wins.
  if (!cellId.empty()) {
    for (int64_t i = 0; i < count; i++) {
      const Json& cell = cells[static_cast<size_t>(i)];
      // Entries that are not objects are passed over but still counted, so the index found is the
      // position in the full list.
      if (!cell.is_object()) continue;
      auto id = cell.find("id");
      if (id != cell.end() && id->is_string() && id->get<std::string>() == cellId) {
        target = i;
        break;
      }
    }
    if (!target) return bErr("notebook_edit: no cell with id " + base::Quote(cellId));
  } else if (auto index = argNumber(args, "cell_index")) {
    // The clamp lets negative values through, so that -1 is refused below under its own number and
    // not quietly taken as cell 0.
    int64_t i = clampInt(*index, -kMaxCountArg, kMaxCountArg);
    if (i < 0 || i >= count) {
      return bErr(fmt::format("notebook_edit: cell_index {} out of range (0-{})", i, count - 1));
    }
    target = i;
  } else if (mode != "insert") {
    return bErr("notebook_edit: cell_id or cell_index is required");
  }

  std::string source = argText(args, "new_source");
  std::string cellType = argText(args, "cell_type");
  std::string done;
  if (mode == "delete") {
    cells.erase(static_cast<size_t>(*target));
    done = fmt::format("Deleted cell {} from {}", *target, path);
  } else if (mode == "insert") {
    if (cellType.empty()) cellType = "code";
    Json cell = Json::object();
    cell["cell_type"] = cellType;
    cell["metadata"] = Json::object();
    cell["source"] = notebookSource(source);
    if (cellType == "code") {
      // A code cell carries an outputs list and an execution count, null meaning that it has not
      // been run. Other cell types get neither field.
      cell["outputs"] = Json::array();
      cell["execution_count"] = nullptr;
    }
    // Inserting after cell 2 of three gives position 3, the end of the list; without a target the
    // cell goes first, at 0. The target was checked against the count, so the position can't pass
    // the end.
    int64_t at = target ? *target + 1 : 0;
    cells.insert(cells.begin() + at, std::move(cell));
    done = fmt::format("Inserted {} cell at {} in {}", cellType, at, path);
  } else if (mode == "replace") {
    Json& cell = cells[static_cast<size_t>(*target)];
    if (!cell.is_object()) {
      return bErr(fmt::format("notebook_edit: cell {} is not an object", *target));
    }
    cell["source"] = notebookSource(source);
    // The type is changed before it is tested below, so turning a code cell into markdown drops
    // its outputs, and turning markdown into code adds empty ones.
    if (!cellType.empty()) cell["cell_type"] = cellType;
    auto type = cell.find("cell_type");
    if (type != cell.end() && type->is_string() && type->get<std::string>() == "code") {
      cell["outputs"] = Json::array();
      cell["execution_count"] = nullptr;
    } else {
      // Erasing a key that is absent does nothing, so a markdown cell without these fields passes
      // through unchanged.
      cell.erase("outputs");
      cell.erase("execution_count");
    }
    done = fmt::format("Replaced cell {} in {}", *target, path);
  } else {
    return bErr("notebook_edit: unknown edit_mode " + base::Quote(mode));
  }
  // Taken before the move on the next line, after which the list's size can't be relied on.
  const size_t cellCount = cells.size();
  notebook["cells"] = std::move(cells);

  base::json::WriteOptions options;
  // The whole file is encoded anew, not just the cell. Sorted keys and an indent of one space
  // match the layout Jupyter itself writes, which keeps the diff small for such files; a file laid
  // out differently changes outside the cell too.
  options.sort_keys = true;
  options.indented = true;
  options.indent = " ";
  auto encoded = base::json::MarshalStrict(notebook, options);
  if (!encoded) return bErr("notebook_edit: " + encoded.error().message());
  std::string after = std::move(*encoded) + "\n";
  if (auto ok = internal::writeToolFile(*resolved, after); !ok) {
    return bErr("notebook_edit: " + ok.error().message());
  }
  Json meta = Json::object();
  meta["cells"] = cellCount;
  // The old text is given up only after the write has succeeded, as the diff is its last use.
  addDiffMeta(meta,
              {{diffPath(env, path, resolved->path), "modified", std::move(*before), after}});
  return bOk(std::move(done), std::move(meta));
}

}  // namespace

// Each piece keeps its newline, so joining the list gives the text back exactly: "a\nb" becomes
// ["a\n", "b"], and "a\n" becomes ["a\n"] with no empty piece after it. Empty text gives an empty
// list.
Json notebookSource(std::string_view text) {
  Json lines = Json::array();
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(std::string(text.substr(from, end - from)));
    from = end;
  }
  return lines;
}

// Only the path is required by the schema, because whether a cell must be named depends on the
// mode; edit checks that itself.
Tool notebookEditTool(std::shared_ptr<const builtinEnv> env) {
  Json props = Json::object();
  props["path"] = prop("string", "Path to the .ipynb file");
  props["cell_id"] = prop("string", "The cell's id (or use cell_index)");
  props["cell_index"] = prop("number", "0-based cell position (used when cell_id is absent)");
  props["new_source"] = prop("string", "The new cell source (replace/insert)");
  props["cell_type"] = prop("string", "Cell type for insert (default code) or to change on replace");
  props["cell_type"]["enum"] = Json::array({"code", "markdown"});
  props["edit_mode"] = prop(
      "string",
      "Default replace. insert adds the new cell AFTER the given cell, or first when none is given");
  props["edit_mode"]["enum"] = Json::array({"replace", "insert", "delete"});
  return builtin("notebook_edit",
                 "Edit a Jupyter notebook (.ipynb) cell: replace its source, insert a new cell "
                 "after it, or delete it. Replacing a code cell clears its outputs.",
                 objectSchema(std::move(props), {"path"}),
                 [env](const Json& args, const ToolContext*) { return edit(env.get(), args); });
}

}  // namespace kestrix
