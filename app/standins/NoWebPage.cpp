// Stand-in for a build without the web control page.
#include <stdexcept>

#include "app/Parts.h"

namespace parts {

std::string webPageMissing() {
    return "--http-port, the web control page: its HTTP library (cpp-httplib) or JSON\n"
           "    library (nlohmann-json) was not found when this program was built";
}
void loadWebPage() { throw std::runtime_error("this build has no web page"); }
int startWebPage(int) { throw std::runtime_error("this build has no web page"); }
void reloadWebPage() {}

}  // namespace parts
