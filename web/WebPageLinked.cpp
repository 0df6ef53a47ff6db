// The web control page as a part of the program (see app/Parts.h) where it is linked in rather than
// loaded (the Windows build): the module's entry is called directly.
#include <stdexcept>
#include <string>

#include "app/Parts.h"
#include "web/WebPageModule.h"

namespace parts {

std::string webPageMissing() { return ""; }

// Nothing to load: the page is part of the program.
void loadWebPage() {}

int startWebPage(int port) {
    char error[512] = "";
    const int given = kivonet_web_start(port, error, sizeof error);
    if (given < 0) throw std::runtime_error(error);
    return given;
}

void reloadWebPage() { kivonet_web_reload(); }

}  // namespace parts
