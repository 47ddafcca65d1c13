// The connection settings dialog: filling from "get_settings", the key toggle, the tunnel group,
// saving and its failure, closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_fixture.hpp"

namespace page_test {
namespace {

using testing::ElementsAre;


// Reads the six dialog inputs in a single script and returns their values as a JSON array in
// dialog order: remote, API key, protocol, QUIC URL, tunnel QUIC URL, tunnel host. Each FillCase
// lists its expected fields in this same order.
json field_values() {
  return harness().eval(
      "return ['settings-remote', 'settings-apikey', 'settings-protocol', 'settings-quic-url',"
      "  'settings-tunnel-quic-url', 'settings-tunnel-host'].map(function (id) {"
      "  return document.getElementById(id).value; });");
}

// Assigns through the value property only, so no input or change event fires. The value goes
// through json(...).dump(), which turns quotes, blanks and tabs into a valid script string
// literal.
void set_field(const char* id, const std::string& value) {
  harness().eval("document.getElementById('" + std::string(id) + "').value = " + json(value).dump() + ";");
}

class Settings : public PageTest {
 protected:
  // The gear-button click is followed by settle(), and the tests read the fields only after it,
  // once the get_settings answer has been applied.
  void open_dialog() {
    click("#settings-btn");
    settle();
  }
};

// One opening of the dialog: the backend's get_settings answer, the six field values expected in
// field_values order, and whether the tunnel group should be visible.
struct FillCase {
  const char* name;
  json settings;
  json fields;
  bool tunnel;
};

TEST_F(Settings, OpeningFillsTheFieldsFromTheBackend) {
  const FillCase cases[] = {
      {"tunnel settings",
       {{"remote", "wss://relay.example/l2"}, {"api_key", "secret"}, {"protocol", "quic-tunnel"},
        {"quic_url", "quic://relay.example:4433"}, {"tunnel_quic_url", "quic://gw.example:4433"},
        {"tunnel_ibkr_host", "10.0.0.5:4001"}},
       {"wss://relay.example/l2", "secret", "quic-tunnel", "quic://relay.example:4433", "quic://gw.example:4433",
        "10.0.0.5:4001"},
       true},
      {"an empty protocol selects QUIC",
       {{"remote", ""}, {"api_key", ""}, {"protocol", ""}, {"quic_url", ""}, {"tunnel_quic_url", ""},
        {"tunnel_ibkr_host", ""}},
       {"", "", "quic", "", "", ""},
       false},
      {"missing values leave fields empty",
       {{"remote", "wss://r"}, {"api_key", "k"}, {"protocol", "ws"}},
       {"wss://r", "k", "ws", "", "", ""},
       false},
  };
  // All cases run in the same page one after another, so every opening must rewrite every field
  // from its own answer. In the second case an empty protocol in the answer ends up as "quic" in
  // the select.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend().answer("get_settings", c.settings);
    open_dialog();
    EXPECT_TRUE(shown("#settings-overlay"));
    EXPECT_EQ(cls("#settings-overlay"), "modal-overlay");
    EXPECT_EQ(field_values(), c.fields);
    EXPECT_EQ(shown("#tunnel-fields"), c.tunnel);
    // Every opening puts the focus on the API key input, whatever the answer held.
    EXPECT_EQ(js("return document.activeElement.id;"), "settings-apikey");
  }
}

// The first opening fills from the fixture's default answer. The typed remote outlives the cancel.
// A failed second read then leaves the field contents alone and writes one error line.
TEST_F(Settings, AFailedReadOpensTheDialogWithItsPreviousContents) {
  open_dialog();
  set_field("settings-remote", "wss://typed.example");
  click("#settings-cancel");
  backend().fail("get_settings", "state missing");
  open_dialog();
  EXPECT_TRUE(shown("#settings-overlay"));
  // Only the remote is the typed text. The key, protocol and QUIC URL are still what the first,
  // successful read put there.
  EXPECT_EQ(field_values(), json({"wss://typed.example", "key-1", "ws", "quic://relay.example:4433", "", ""}));
  EXPECT_EQ(js("return document.activeElement.id;"), "settings-apikey");
  const auto lines = harness().console();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].text, "get_settings failed: state missing");
}

TEST_F(Settings, TheEyeButtonShowsAndHidesTheKey) {
  open_dialog();
  // Reads the key input's type and the eye button's tooltip together. The tooltip starts as
  // "Show/hide key", and after toggles it is "Hide key" or "Show key", so the first value never
  // comes back.
  const std::string mode =
      "return document.getElementById('settings-apikey').type + ' ' + document.getElementById('apikey-toggle').title;";
  EXPECT_EQ(js(mode), "password Show/hide key");
  click("#apikey-toggle");
  EXPECT_EQ(js(mode), "text Hide key");
  click("#settings-cancel");
  open_dialog();
  // Cancel and reopen do not put the input back to password: the mode lives as long as the page.
  EXPECT_EQ(js(mode), "text Hide key") << "reopening keeps the mode";
  click("#apikey-toggle");
  EXPECT_EQ(js(mode), "password Show key");
  EXPECT_EQ(backend().count("save_settings"), 0u) << "the toggle submits nothing";
}

TEST_F(Settings, TheProtocolChoiceShowsTheTunnelGroup) {
  open_dialog();
  EXPECT_FALSE(shown("#tunnel-fields"));
  // The order switches from hidden to shown and back twice, and reaches quic-tunnel again after
  // quic, so each direction of the change is checked.
  for (const auto& [protocol, tunnel] : {std::pair{"quic-tunnel", true}, {"quic", false}, {"quic-tunnel", true},
                                         {"ws", false}}) {
    // The change event is dispatched by hand because assigning value from script fires none.
    js(std::string("const p = document.getElementById('settings-protocol'); p.value = '") + protocol +
       "'; p.dispatchEvent(new Event('change'));");
    EXPECT_EQ(shown("#tunnel-fields"), tunnel) << protocol;
  }
}

// The URLs and the host arrive trimmed, but the API key is sent with its blanks. The saved object
// uses camelCase names (apiKey, quicUrl, tunnelIbkrHost), not the snake_case names of
// get_settings.
TEST_F(Settings, SaveSendsTrimmedFieldsAndClosesOnSuccess) {
  open_dialog();
  set_field("settings-remote", "  wss://relay.example/l2  ");
  set_field("settings-apikey", " key with blanks ");
  set_field("settings-protocol", "quic");
  set_field("settings-quic-url", " quic://relay.example:4433\t");
  set_field("settings-tunnel-quic-url", " quic://gw.example:4433 ");
  set_field("settings-tunnel-host", " gw:4001 ");
  // Holding the reply keeps the save pending. That lets the test see Save disabled and the dialog
  // still open before any answer arrives.
  backend().hold("save_settings");
  click("#settings-save");
  EXPECT_EQ(js("return document.getElementById('settings-save').disabled;"), true);
  ASSERT_EQ(backend().count("save_settings"), 1u);
  EXPECT_EQ(backend().args_of("save_settings")[0],
            json({{"remote", "wss://relay.example/l2"},
                  {"apiKey", " key with blanks "},
                  {"protocol", "quic"},
                  {"quicUrl", "quic://relay.example:4433"},
                  {"tunnelQuicUrl", "quic://gw.example:4433"},
                  {"tunnelIbkrHost", "gw:4001"}}));
  EXPECT_TRUE(shown("#settings-overlay"));
  // A null result counts as success: the dialog closes, Save is enabled again, and no alert is
  // shown.
  backend().release("save_settings", nullptr);
  settle();
  EXPECT_FALSE(shown("#settings-overlay"));
  EXPECT_EQ(js("return document.getElementById('settings-save').disabled;"), false);
  EXPECT_TRUE(new_dialogs().empty());
}

// On a failed save the alert text is "Failed to save settings: " followed by the backend's error.
// The dialog stays open and Save is usable again.
TEST_F(Settings, AFailedSaveShowsAnAlertAndKeepsTheDialogOpen) {
  backend().fail("save_settings", "could not determine config directory");
  open_dialog();
  click("#settings-save");
  settle();
  EXPECT_THAT(new_dialogs(), ElementsAre("Failed to save settings: could not determine config directory"));
  EXPECT_TRUE(shown("#settings-overlay"));
  EXPECT_EQ(js("return document.getElementById('settings-save').disabled;"), false);
}

TEST_F(Settings, CancelAndTheDimmedLayerCloseWithoutSaving) {
  open_dialog();
  set_field("settings-remote", "wss://edited");
  // Clicks on the dialog box and its body do not close it. Only a click that lands on the overlay
  // itself does.
  click(".modal-dialog");
  click(".modal-body");
  EXPECT_TRUE(shown("#settings-overlay")) << "a click inside the box keeps it open";
  click("#settings-overlay");
  EXPECT_FALSE(shown("#settings-overlay"));
  // Closing only adds the hidden class back. The edited remote stays in the input until the next
  // opening refills it.
  EXPECT_EQ(cls("#settings-overlay"), "modal-overlay hidden");
  EXPECT_EQ(js("return document.getElementById('settings-remote').value;"), "wss://edited") << "closing keeps the fields";

  open_dialog();
  click("#settings-cancel");
  EXPECT_FALSE(shown("#settings-overlay"));
  EXPECT_EQ(js("return document.getElementById('settings-remote').value;"), "wss://relay.example/l2")
      << "reopening fills the fields again from the backend";
  EXPECT_EQ(backend().count("save_settings"), 0u);
}

}  // namespace
}  // namespace page_test
