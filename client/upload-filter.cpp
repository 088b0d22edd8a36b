#include "upload-filter.h"

BlackList2 UploadFilter::black_list;

int UploadFilter::LoadBlackList(const qarnstring& path, std::string* reason) {
  return black_list.Load(path, reason);
}
