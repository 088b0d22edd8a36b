#ifndef QARN_RULE_FILE_SUPPORT_H
#define QARN_RULE_FILE_SUPPORT_H

#include <string>

// A rule file as a daemon is shipped with.
extern const char kValidRuleFile[];

// Writes `content` as the rule file the daemon reads for database folder
// `db`: <db>/../conf/filter, creating the folders on the way.
void WriteRuleFile(const std::string& db, const std::string& content = kValidRuleFile);

#endif
