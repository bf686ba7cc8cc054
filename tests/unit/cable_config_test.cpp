// The configuration texts that keep the virtual cable: adding and taking
// out the PulseAudio block gives back every user file byte for byte, and the
// PipeWire drop-in remembers the folders it made.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/cable/cable_config.h"
#include "platform/cable/cable_modules.h"

namespace quorvel::cable {
namespace {

// Tests text in, text out: a case builds a configuration in memory with the function that adds the
// cable, then hands it to the ones that detect the cable or take it out. Cases share no state and
// write no file. What was made on the user's behalf has to be readable from the text alone, since
// the functions that undo it get nothing else. The list from cable_modules() is the reference for
// what both kinds of text must load.
struct UserFile {
  const char* label;
  std::string text;
};

class PulseBlockRoundTrip : public ::testing::TestWithParam<UserFile> {};

TEST_P(PulseBlockRoundTrip, RemovalGivesBackTheUserFileExactly) {
  const std::string& original = GetParam().text;
  const std::string added = with_pulse_block(original, PulseMade::kNothing);
  // The block may only be appended: the user's bytes stay an untouched prefix, even where the last
  // line has no line break.
  ASSERT_TRUE(added.starts_with(original));
  EXPECT_TRUE(has_pulse_block(added));
  // The mentions_quorvel text opens with the same words as the block's first line but goes on
  // differently, so matching on "### quorvel virtual cable:" alone would fail here.
  EXPECT_FALSE(has_pulse_block(original));
  // A file of the user's never gets the system include from us: it has its own.
  EXPECT_EQ(added.find(".include"), original.find(".include"));
  const auto removed = without_pulse_block(added);
  ASSERT_TRUE(removed.has_value());
  // Any separator put before the block has to go with it, and nothing more: "load-module x" comes
  // back without a line break, while the three breaks of blank_lines_at_end all stay.
  EXPECT_EQ(removed->text, original);
  // An empty file that already existed is passed as "", not as std::nullopt, so it is kept even
  // though nothing is left in it.
  EXPECT_FALSE(removed->delete_file);
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, PulseBlockRoundTrip,
    ::testing::Values(
        UserFile{"empty", ""},
        UserFile{"ending_in_a_line_break", ".include /etc/pulse/default.pa\n"},
        UserFile{"no_final_line_break", ".include /etc/pulse/default.pa\nload-module x"},
        UserFile{"blank_lines_at_end", "load-module module-echo-cancel\n\n\n"},
        UserFile{"crlf", "load-module a\r\nload-module b\r\n"},
        UserFile{"mentions_quorvel", "### quorvel virtual cable: something else\nload-module y\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PulseBlock, LinesTheUserAddedAfterOurBlockStay) {
  const std::string original = "load-module a\n";
  const std::string later = "load-module b\n";
  // The user's later line sits behind the end marker, so removal has to join the text on both
  // sides of the block.
  const auto removed = without_pulse_block(with_pulse_block(original, PulseMade::kNothing) + later);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->text, original + later);
}

// Whether `text` loads the system's set-up before anything else, in a way
// that a system keeping its script elsewhere skips instead of failing on,
// and lets the lines after it fail as usual again.
void expect_system_included_first(const std::string& text) {
  const std::string include_line = ".include /etc/pulse/default.pa\n";
  const auto include = text.find(include_line);
  // ASSERT leaves only this helper; the calling test goes on with its next line.
  ASSERT_NE(include, std::string::npos) << text;
  const auto nofail = text.find(".nofail\n");
  // A missing .nofail fails here too, because npos is larger than any position.
  EXPECT_LT(nofail, include) << text;
  // The first .fail must start at the very byte after the include line, so only the include itself
  // is covered by this .nofail.
  EXPECT_EQ(text.find(".fail\n"), include + include_line.size()) << text;
  // Equal positions mean no load-module comes before the include. With none in the text both are
  // npos, which lets the same check serve after the block is gone.
  EXPECT_EQ(text.find("load-module"), text.find("load-module", include)) << text;
}

TEST(PulseBlock, AFileWeMadeIncludesTheSystemDefaultsFirstAndGoesAwayWhole) {
  for (const PulseMade made : {PulseMade::kFile, PulseMade::kFileAndFolder}) {
    // std::nullopt means there was no file; an empty string would mean an empty file of the
    // user's.
    const std::string text = with_pulse_block(std::nullopt, made);
    expect_system_included_first(text);
    const auto removed = without_pulse_block(text);
    ASSERT_TRUE(removed.has_value());
    EXPECT_FALSE(has_pulse_block(removed->text));
    // The include stands outside the block and outlives it, so lines added later would still find
    // the system's set-up loaded.
    expect_system_included_first(removed->text);
    EXPECT_TRUE(removed->delete_file);
    EXPECT_EQ(removed->delete_folder, made == PulseMade::kFileAndFolder);
  }
}

// A file we made as an earlier build wrote it: the include inside the block.
constexpr const char* kFileMadeWithTheIncludeInside =
    "\n### quorvel virtual cable: begin (file made by quorvel)\n"
    "# The virtual microphone \"CABLE Output\"; `quorvel --remove-cable` takes this block out.\n"
    ".include /etc/pulse/default.pa\n"
    ".nofail\n"
    "load-module module-null-sink sink_name=quorvel_cable_input\n"
    ".fail\n"
    "### quorvel virtual cable: end\n";

TEST(PulseBlock, WhatTheUserAddsToAFileWeMadeStillLoadsTheSystemDefaultsOnceTheBlockGoes) {
  // Both layouts must end up alike: in the second the include goes out with the block, so removal
  // has to put one back, now between .nofail and .fail.
  for (const std::string& made : {with_pulse_block(std::nullopt, PulseMade::kFile),
                                  std::string(kFileMadeWithTheIncludeInside)}) {
    const auto removed = without_pulse_block(made + "load-module mine\n");
    ASSERT_TRUE(removed.has_value());
    expect_system_included_first(removed->text);
    // The leading line break proves that the user's line still begins a line of its own.
    EXPECT_TRUE(removed->text.ends_with("\nload-module mine\n")) << removed->text;
    EXPECT_FALSE(has_pulse_block(removed->text));
    // One line of the user's is enough to keep the file, although its block says quorvel made it.
    EXPECT_FALSE(removed->delete_file);
  }
  const auto alone = without_pulse_block(kFileMadeWithTheIncludeInside);
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->delete_file);
}

TEST(PulseBlock, LoadsBothDevicesWithoutEverStoppingTheServer) {
  // An existing empty file gets no include, so the first .nofail and .fail found are the block's
  // own. With std::nullopt the first .fail would be the one after the include, and the modules
  // would come after it.
  const std::string text = with_pulse_block(std::string(), PulseMade::kNothing);
  const auto nofail = text.find(".nofail\n");
  const auto fail = text.find(".fail\n");
  ASSERT_NE(nofail, std::string::npos);
  ASSERT_NE(fail, std::string::npos);
  for (const CableModule& module : cable_modules()) {
    const auto line = text.find("load-module " + module.name + " " + module.argument + "\n");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_GT(line, nofail);
    EXPECT_LT(line, fail);
  }
}

TEST(PulseBlock, ABrokenBlockWithoutItsEndIsNotTouched) {
  const std::string added = with_pulse_block(std::string("a\n"), PulseMade::kNothing);
  // The begin marker stays and the end marker is cut off, so nothing in the text tells where the
  // user's lines would start again.
  const std::string cut = added.substr(0, added.find("### quorvel virtual cable: end"));
  EXPECT_FALSE(has_pulse_block(cut));
  // No value means refusal, which a caller can tell apart from a removal that leaves an empty
  // text.
  EXPECT_FALSE(without_pulse_block(cut).has_value());
}

TEST(PipewireDropIn, RemembersTheFoldersItMade) {
  for (const std::vector<std::string>& folders :
       {std::vector<std::string>{}, std::vector<std::string>{"pipewire/pipewire-pulse.conf.d"},
        std::vector<std::string>{"pipewire", "pipewire/pipewire-pulse.conf.d"}}) {
    // Order counts as well as content, with the parent before its child, and an empty list must
    // come back empty.
    EXPECT_EQ(folders_made(pipewire_drop_in(folders)), folders);
  }
}

TEST(PipewireDropIn, RunsBothModulesWithEscapedQuotesAndNoFail) {
  const std::string text = pipewire_drop_in({});
  EXPECT_NE(text.find("pulse.cmd = ["), std::string::npos);
  for (const CableModule& module : cable_modules()) {
    std::string escaped;
    for (const char c : module.name + " " + module.argument) {
      // The argument sits inside a quoted string, so each quote in it needs a backslash: a="b"
      // becomes a=\"b\".
      if (c == '"') escaped += '\\';
      escaped += c;
    }
    EXPECT_NE(
        text.find("{ cmd = \"load-module\" args = \"" + escaped + "\" flags = [ \"nofail\" ] }"),
        std::string::npos)
        << text;
  }
}

TEST(PipewireDropIn, OneLeftBehindALinkIsToldApartFromOneThatMakesTheCable) {
  EXPECT_TRUE(has_pipewire_cable(pipewire_drop_in({})));
  EXPECT_TRUE(has_pipewire_cable(pipewire_drop_in({"pipewire"})));
  const std::string left = pipewire_drop_in_without_cable();
  EXPECT_FALSE(has_pipewire_cable(left));
  // The word may not appear at all in what is left, not even in a remark.
  EXPECT_EQ(left.find("load-module"), std::string::npos) << left;
}

TEST(CableModules, AreToldByTheDeviceNameTheyMake) {
  const auto modules = cable_modules();
  // The order is fixed: the sink is first and the source second. Both references point into the
  // local list, which has to outlive them.
  const CableModule& sink = modules[0];
  const CableModule& source = modules[1];
  EXPECT_TRUE(is_module(sink, sink.name, sink.argument));
  EXPECT_TRUE(is_module(source, source.name, source.argument));
  // Other arguments and their order don't matter, only the module's name and its sink_name value.
  EXPECT_TRUE(is_module(sink, "module-null-sink", "rate=44100 sink_name=quorvel_cable_input"));
  // The whole value is compared: quorvel_cable_input2 starts with the right name but is another
  // device.
  EXPECT_FALSE(is_module(sink, "module-null-sink", "sink_name=quorvel_cable_input2"));
  EXPECT_FALSE(is_module(sink, "module-null-sink", "sink_name=other"));
  EXPECT_FALSE(is_module(sink, source.name, source.argument));
  EXPECT_FALSE(is_module(source, sink.name, sink.argument));
  EXPECT_FALSE(is_module(sink, "module-null-sink", ""));
}

}  // namespace
}  // namespace quorvel::cable
