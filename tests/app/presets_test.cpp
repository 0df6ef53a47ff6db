// Presets: the store's rules, and presets in the state file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/Events.h"
#include "app/Presets.h"
#include "app/Routing.h"
#include "tests/app/support/HubFixture.h"
#include "tests/support/TempDir.h"

namespace {

using Result = PresetList::Result;

// The add calls run in order, and the later replace and remove calls depend on what they leave.
// Names clash without regard to case. A 40-character name is taken and 41 is refused. Each preset
// input is 0 to 16, and at least one must be nonzero.
TEST(PresetStore, NamesAreUniqueLabelsAndTheListIsBounded) {
    PresetList list;
    EXPECT_EQ(list.add({"Service", {5, 7}}), Result::Ok);
    EXPECT_EQ(list.add({"Camera 2 to one", {2, 0}}), Result::Ok);
    EXPECT_EQ(list.add({"SERVICE", {1, 1}}), Result::Exists) << "names differ in more than case";
    EXPECT_EQ(list.add({"", {1, 1}}), Result::BadName);
    EXPECT_EQ(list.add({std::string(41, 'x'), {1, 1}}), Result::BadName);
    EXPECT_EQ(list.add({"tab\there", {1, 1}}), Result::BadName);
    EXPECT_EQ(list.add({std::string(40, 'x'), {0, 16}}), Result::Ok);
    // Each pair fails for one reason: {0,0} selects nothing, 17 is above the top input, and -1 is
    // below zero.
    for (const auto& bad : {std::array<int, 2>{0, 0}, {17, 1}, {-1, 1}})
        EXPECT_EQ(list.add({"Bad", bad}), Result::BadInputs);
    ASSERT_NE(list.find("service"), nullptr);
    EXPECT_EQ(list.find("service")->name, "Service");

    // Rename in place; a rename may change its own case, never take another's name.
    EXPECT_EQ(list.replace("camera 2 TO one", {"Service", {2, 0}}), Result::Exists);
    // Replace keeps the preset's place: "Rehearsal" is first, where "Service" stood.
    EXPECT_EQ(list.replace("service", {"Rehearsal", {3, 4}}), Result::Ok);
    EXPECT_EQ(list.all().front(), (Preset{"Rehearsal", {3, 4}}));
    // A new name that differs from the preset's own old name only in case is not counted as a
    // clash.
    EXPECT_EQ(list.replace("rehearsal", {"REHEARSAL", {3, 4}}), Result::Ok);
    EXPECT_EQ(list.replace("Service", {"X", {1, 1}}), Result::NotFound);
    EXPECT_EQ(list.remove("Service"), Result::NotFound);
    EXPECT_EQ(list.remove("rehearsal"), Result::Ok);
    EXPECT_EQ(list.all().front().name, "Camera 2 to one");

    // Fill the list with distinct "P<n>" names up to maxPresets, so the next add meets the size
    // bound rather than a name clash.
    while (list.size() < PresetList::maxPresets)
        ASSERT_EQ(list.add({"P" + std::to_string(list.size()), {1, 2}}), Result::Ok);
    EXPECT_EQ(list.add({"One more", {1, 2}}), Result::Full);

    // Quoting wraps the name in single quotes and puts a backslash before each quote and each
    // backslash inside it.
    EXPECT_EQ(PresetList::quoted("Bob's \\ cut"), "'Bob\\'s \\\\ cut'");
}

// Each preset must come back unchanged from formatLine then parseLine. That includes a name full
// of commas, spaces and '=', and a zero second input.
TEST(PresetStore, StateFileLinesParseOnlyWhatFormatWrites) {
    for (const Preset& p : {Preset{"Service", {5, 7}}, Preset{"a,b, c=d", {0, 16}}, Preset{"One", {1, 0}}})
        EXPECT_EQ(PresetList::parseLine(PresetList::formatLine(p)), p) << PresetList::formatLine(p);
    // A zero input is written as "-", not as 0.
    EXPECT_EQ(PresetList::formatLine({"Service", {5, 0}}), "5,-,Service");
    // These lines are refused. Some lack a name or a field. Others have two "-" inputs, or an
    // input of 0, 17 or 100. Others have padding, a leading '+', a non-digit, or a tab in the
    // name.
    for (const char* bad : {"", "5,7", "5,7,", "-,-,Nothing", "17,1,X", "0,1,X", "5,x,X", "05 ,1,X", "1,2,tab\there",
                            "+1,2,X", "100,2,X"})
        EXPECT_FALSE(PresetList::parseLine(bad)) << bad;
}

// An older file with no preset lines loads with an empty list. Bad preset lines are named by their
// count among preset lines. Here "preset 2" repeats "Good" in another case, and "preset 3" selects
// nothing.
TEST(PresetStore, PresetsLiveInTheStateFileAndAnOlderFileStillLoads) {
    // Round trip, in order, beside the rest of the state.
    Routing::State state = Routing::defaults();
    state.input = {3, 4};
    ASSERT_EQ(state.presets.add({"Service", {5, 7}}), Result::Ok);
    ASSERT_EQ(state.presets.add({"Cam 2, left", {2, 0}}), Result::Ok);
    const auto again = Routing::parse(Routing::format(state));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->presets, state.presets);
    EXPECT_EQ(again->input, state.input);

    // A file written before presets existed.
    const auto older = Routing::parse("# kivonet state 1\nid=0123456789AB\nroute1=2\ninput1=Camera 1\n");
    ASSERT_TRUE(older);
    EXPECT_EQ(older->presets.size(), 0u);
    EXPECT_EQ(older->inputLabels[0], "Camera 1");

    // Lines the store cannot take are named and left out; the others load.
    std::vector<std::string> refused;
    const auto mixed = Routing::parse(
        "# kivonet state 1\npreset=1,2,Good\npreset=1,2,GOOD\npreset=0,0,Empty\npreset=3,-,Also good\n", &refused);
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->presets.size(), 2u);
    EXPECT_EQ(mixed->presets.all()[1].name, "Also good");
    EXPECT_EQ(refused, (std::vector<std::string>{"preset 2", "preset 3"}));
}

// Only RoutingChanged events carrying exactly one {Presets, 0} change are counted. Four changes
// succeed and the duplicate add does not, so heard must be 4.
TEST(PresetStore, ChangesAreSavedAndEachIsOneEvent) {
    const TempDir dir("kivonet-presets-");
    const std::string path = dir.path() + "/kivonet.state";
    {
        Routing routing(path);
        int heard = 0;
        auto subscription = routing.events().subscribe([&](const events::Event& e) {
            const auto* r = std::get_if<events::RoutingChanged>(&e);
            if (r && r->changes == std::vector<Routing::Change>{{Routing::Kind::Presets, 0}}) ++heard;
        });
        EXPECT_EQ(routing.addPreset({"Service", {5, 7}}), Result::Ok);
        EXPECT_EQ(routing.addPreset({"Service", {1, 1}}), Result::Exists);
        EXPECT_EQ(routing.addPreset({"Gone", {1, 1}}), Result::Ok);
        EXPECT_EQ(routing.replacePreset("service", {"Show", {5, 8}}), Result::Ok);
        EXPECT_EQ(routing.removePreset("gone"), Result::Ok);
        routing.flush();
        subscription.reset();
        EXPECT_EQ(heard, 4);
    }
    // A new Routing on the same path reads what was saved, and preset lookup ignores case.
    Routing again(path);
    ASSERT_EQ(again.state().presets.size(), 1u);
    EXPECT_EQ(again.preset("show"), (Preset{"Show", {5, 8}}));
}

class HubRecallTest : public HubTest {};

// Recall writes output 1's frame before output 2's, and skips an output whose input is 0. So {0,3}
// sends only output 2's frame, and {0,0} is BadIndex.
TEST_F(HubRecallTest, RecallWritesTheFramesItNamesOrNothing) {
    makeHub();
    port->clear();
    LineRequest web;
    web.who = "web 192.0.2.7";
    EXPECT_EQ(hub->Recall({"Service", {5, 7}}, web).kind, LineOutcome::Kind::Written);
    EXPECT_EQ(port->frames(), (std::vector<Frame>{{0xFE, 0x01, 0x05}, {0xFE, 0x02, 0x07}}));
    EXPECT_EQ(hub->gui().statusText(), "Preset 'Service' recalled (web 192.0.2.7)");
    port->clear();
    EXPECT_EQ(hub->Recall({"Two only", {0, 3}}, web).kind, LineOutcome::Kind::Written);
    EXPECT_EQ(port->frames(), (std::vector<Frame>{{0xFE, 0x02, 0x03}}));
    EXPECT_EQ(hub->Recall({"None", {0, 0}}, web).kind, LineOutcome::Kind::BadIndex);

    // One output locked by another client: refused whole, even the frame of the other output.
    ASSERT_TRUE(hub->routing().lock(2, Routing::newClientId()));
    port->clear();
    EXPECT_EQ(hub->Recall({"Service", {5, 7}}, web).kind, LineOutcome::Kind::Locked);
    // A preset that leaves output 2 at 0 never touches the lock, so it is written.
    EXPECT_EQ(hub->Recall({"One only", {4, 0}}, web).kind, LineOutcome::Kind::Written) << "the lock is not on output 1";
    EXPECT_EQ(port->frames(), (std::vector<Frame>{{0xFE, 0x01, 0x04}}));
}

}  // namespace
