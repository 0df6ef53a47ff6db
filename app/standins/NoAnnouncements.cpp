// Stand-in for a build without announcements (no Avahi client headers, or Windows).
#include "app/Parts.h"

namespace parts {

std::string announcementsMissing() {
    return "announcements on the local network (DNS-SD): left out of this build";
}
void startAnnouncements(const std::string&, const std::string&, int, int) {}
void withdrawAnnouncements(std::chrono::milliseconds) {}

}  // namespace parts
