/*
 * Runs the notebook_edit tool against a notebook in a temporary folder and checks the reply text,
 * the metadata and the bytes left on disk. A test writes n.ipynb with Put, calls the tool through
 * Edit, then reads the file back raw with Text or parsed with Cells. Edits within one test build
 * on each other, so the order of the calls decides which index or id is valid. The last test
 * checks the line splitting of notebookSource without a file.
 */
#include "kestrix/builtin/builtin_notebook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"

namespace kestrix {
namespace {

class NotebookTest : public ::testing::Test {
 protected:
  NotebookTest() {
    auto e = std::make_shared<builtinEnv>();
    e->baseDir = tmp_.path();
    env_ = e;
  }
  // Fills in path only when the case left it out, so a test can still pass an empty path or a
  // missing file. A refused edit is expected to arrive as a ToolResult with IsError set, not as a
  // failed Result.
  ToolResult Edit(Json args) {
    if (!args.contains("path")) args["path"] = "n.ipynb";
    auto r = notebookEditTool(env_).Execute(args, nullptr);
    EXPECT_TRUE(r);
    return r ? *r : ToolResult{};
  }
  void Put(const std::string& text) { ASSERT_TRUE(base::WriteFile(tmp_.Join("n.ipynb"), text)); }
  std::string Text() { return base::ReadFile(tmp_.Join("n.ipynb")).value_or(""); }
  // A file that cannot be read or parsed gives null here, so the comparison in the test fails
  // instead of the helper.
  Json Cells() { return base::json::Parse(Text()).value_or(Json())["cells"]; }

  base::TempDir tmp_;
  std::shared_ptr<const builtinEnv> env_;
};

// The "<&>" text and the 1.0 sit in metadata that no edit addresses, so they show how the writer
// re-encodes untouched parts.
const char* kThree = R"({"nbformat": 4, "metadata": {"k": "<&>"}, "cells": [
  {"id": "a", "cell_type": "code", "source": ["x = 1\n"], "outputs": [{"t": 1}], "execution_count": 3, "metadata": {"m": 1.0}},
  {"id": "b", "cell_type": "markdown", "source": ["# hi"], "metadata": {}},
  {"id": "c", "cell_type": "code", "source": [], "outputs": [], "execution_count": null, "metadata": {}}
]})";

TEST_F(NotebookTest, InsertIntoEmptyNotebookAndReencode) {
  Put(R"({"cells": [], "nbformat": 4})");
  // An insert needs neither index nor id: in an empty notebook it lands at 0, and without a
  // cell_type the new cell is a code cell.
  ToolResult r = Edit({{"edit_mode", "insert"}});
  ASSERT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "Inserted code cell at 0 in n.ipynb");
  EXPECT_EQ(Text(),
            "{\n \"cells\": [\n  {\n   \"cell_type\": \"code\",\n   \"execution_count\": null,\n"
            "   \"metadata\": {},\n   \"outputs\": [],\n   \"source\": []\n  }\n ],\n"
            " \"nbformat\": 4\n}\n");
  EXPECT_EQ(r.Metadata["cells"], 1);
  EXPECT_EQ(r.Metadata["files"][0]["status"], "modified");
  EXPECT_THAT(r.Metadata["diff"].get<std::string>(), ::testing::StartsWith("--- a/n.ipynb\n+++ b/n.ipynb\n@@"));
}

TEST_F(NotebookTest, ReplaceInsertDelete) {
  Put(kThree);
  // A fractional index is cut to a whole number, so 0.9 addresses cell 0.
  ToolResult replaced = Edit({{"cell_index", 0.9}, {"new_source", "a = 1\nb = 2\n"}});
  EXPECT_EQ(replaced.Output, "Replaced cell 0 in n.ipynb");
  Json c0 = Cells()[0];
  EXPECT_EQ(c0["source"], Json::array({"a = 1\n", "b = 2\n"}));
  // New source makes the old results of a code cell stale: the output and the count 3 are dropped,
  // while id and metadata stay.
  EXPECT_EQ(c0["outputs"], Json::array());
  EXPECT_TRUE(c0["execution_count"].is_null());
  EXPECT_EQ(c0["id"], "a");
  EXPECT_EQ(c0["metadata"], (Json{{"m", 1}}));  // 1.0 is written as 1
  EXPECT_THAT(Text(), ::testing::HasSubstr("\"k\": \"\\u003c\\u0026\\u003e\""));

  // Changing a code cell to markdown removes the outputs and execution_count keys themselves; the
  // change the other way adds an empty outputs list. An edit without new_source empties the
  // source, so "# hi" is gone afterwards.
  Edit({{"cell_id", "a"}, {"cell_type", "markdown"}, {"new_source", "no newline"}});
  c0 = Cells()[0];
  EXPECT_EQ(c0["source"], Json::array({"no newline"}));
  EXPECT_FALSE(c0.contains("outputs"));
  EXPECT_FALSE(c0.contains("execution_count"));
  Edit({{"cell_id", "b"}, {"cell_type", "code"}});
  EXPECT_EQ(Cells()[1]["outputs"], Json::array());
  EXPECT_EQ(Cells()[1]["source"], Json::array());

  // An insert goes behind the addressed cell: 2 gives a new cell at 3, and 0 gives one at 1. That
  // makes five cells, so 4 is the last valid index for the delete and four cells remain.
  EXPECT_EQ(Edit({{"cell_index", 2}, {"edit_mode", "insert"}, {"cell_type", "markdown"}}).Output,
            "Inserted markdown cell at 3 in n.ipynb");
  EXPECT_FALSE(Cells()[3].contains("outputs"));
  EXPECT_EQ(Edit({{"cell_index", 0}, {"edit_mode", "insert"}}).Output, "Inserted code cell at 1 in n.ipynb");
  ToolResult deleted = Edit({{"cell_index", 4}, {"edit_mode", "delete"}});
  EXPECT_EQ(deleted.Output, "Deleted cell 4 from n.ipynb");
  EXPECT_EQ(deleted.Metadata["cells"], 4);
  EXPECT_TRUE(Text().ends_with("}\n") && !Text().ends_with("\n\n"));
}

TEST_F(NotebookTest, Failures) {
  Put(kThree);
  const std::string before = Text();
  struct Case {
    Json args;
    std::string output;
  };
  // An id takes precedence over an index: "zz" fails although cell 0 exists. Modes are
  // case-sensitive, and the missing cell address is reported ahead of an unknown mode, as the
  // "bogus" case shows.
  const Case cases[] = {
      {{{"cell_index", 3}}, "notebook_edit: cell_index 3 out of range (0-2)"},
      {{{"cell_index", -1}}, "notebook_edit: cell_index -1 out of range (0-2)"},
      {{{"cell_id", "zz"}, {"cell_index", 0}}, "notebook_edit: no cell with id \"zz\""},
      {Json::object(), "notebook_edit: cell_id or cell_index is required"},
      {{{"edit_mode", "bogus"}}, "notebook_edit: cell_id or cell_index is required"},
      {{{"cell_index", 0}, {"edit_mode", "Delete"}}, "notebook_edit: unknown edit_mode \"Delete\""},
      {{{"path", ""}}, "notebook_edit: path is required"},
      {{{"path", "missing.ipynb"}, {"cell_index", 0}},
       "notebook_edit: open " + tmp_.Join("missing.ipynb") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    ToolResult r = Edit(c.args);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, c.output);
    EXPECT_TRUE(r.Metadata.is_null());
    EXPECT_EQ(Text(), before);
  }
  Put("[1, 2]");
  EXPECT_EQ(Edit({{"edit_mode", "insert"}}).Output,
            "notebook_edit: n.ipynb is not a notebook: json: cannot unmarshal array into Go value "
            "of type map[string]interface {}");
  // null is valid JSON but no notebook, so it is refused and must not be replaced by a fresh one.
  Put("null");
  EXPECT_TRUE(Edit({{"edit_mode", "insert"}}).IsError);
  EXPECT_EQ(Text(), "null");
  Put(R"({"cells": [5]})");
  EXPECT_EQ(Edit({{"cell_index", 0}}).Output, "notebook_edit: cell 0 is not an object");
  Put("{");
  EXPECT_THAT(Edit({{"cell_index", 0}}).Output,
              ::testing::StartsWith("notebook_edit: n.ipynb is not a notebook: "));
}

TEST(NotebookSourceTest, Lines) {
  EXPECT_EQ(notebookSource(""), Json::array());
  EXPECT_EQ(notebookSource("a\nb"), Json::array({"a\n", "b"}));
  EXPECT_EQ(notebookSource("a\n\n"), Json::array({"a\n", "\n"}));
}

}  // namespace
}  // namespace kestrix
