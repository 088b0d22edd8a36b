/*
 * Holds a rule file with version, common, file and directory sections, and writes a rule file
 * where a daemon looks for it next to its database folder.
 */
#include "rule-file-support.h"

#include <filesystem>

#include "test-support.h"

const char kValidRuleFile[] =
    "[Version]\n"
    "major = 1\n"
    "minor = 0\n"
    "\n"
    "[Common]\n"
    "black_char = \"\\\\/:*?\\\"<>|\"\n"
    "black_prefix = \"~$\"\n"
    "max_length = 255\n"
    "max_path = 4096\n"
    "\n"
    "[File]\n"
    "black_ext = \"tmp\", \"part\",\n"
    "            \"swp\"\n"
    "black_name = \"folder.info\", \"preview.cache\", \".index.cache\"\n"
    "black_prefix = \"._\"\n"
    "max_size = 0\n"
    "\n"
    "[Directory]\n"
    "black_name = \"@xaDir\", \".bin-store\"\n"
    "black_prefix = \".~\"\n";

void WriteRuleFile(const std::string& db, const std::string& content) {
  // The path is normalised: a `db` of "/t/state/db" gives "/t/state/conf", and the file written is
  // "/t/state/conf/filter".
  const std::filesystem::path conf = (std::filesystem::path(db) / ".." / "conf").lexically_normal();
  std::filesystem::create_directories(conf);
  WriteFile((conf / "filter").string(), content);
}
