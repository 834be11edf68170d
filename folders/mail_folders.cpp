#include "folders/mail_folders.h"

namespace mail_folders {

void init() {}
void clean() {}
int scan() { return 0; }

}  // namespace mail_folders
