// --explain FILE: the decision from the command line, with the configuration
// start-up would load; nothing is served or called.
#include <gtest/gtest.h>

#include "app_test_support.hpp"

namespace qf::testing {
namespace {

// Nothing needs to listen on the configured endpoint, as the decision is only printed.
TEST(Explain, PrintsTheDecisionAndExits) {
  Workspace ws;
  ws.write("quillfen.yaml",
           "llm:\n  endpoint: \"http://127.0.0.1:9/v1/chat/completions\"\n  model: local-model\n"
           "routing:\n  rules:\n    - when: {model: \"big-*\"}\n      route: remote\n");
  ws.write("shell.json", R"({"model":"gpt-4o","messages":[{"role":"user","content":"run ls in the shell"}]})");
  // Same message as shell.json, only the model differs, so a different route can come only from
  // the "big-*" rule.
  ws.write("ruled.json", R"({"model":"big-one","messages":[{"role":"user","content":"run ls in the shell"}]})");
  ws.write("broken.json", R"({"model":"gpt-4o"})");

  auto shell = run_binary(ws, {"--explain", "shell.json"});
  EXPECT_EQ(shell.wait_exit(kExitTimeout), 0);
  // The whole line is compared, including the order of the keys. No rule matches gpt-4o, so `rule`
  // is null, the intent decides, and the model shown is the configured local one.
  EXPECT_EQ(shell.out(),
            R"({"confidence":0.8,"intent":"SHELL","messages":{"kept":1,"received":1},"model":"local-model",)"
            R"("reason":"intent:SHELL@0.80","route":"local","rule":null,"target":"http://127.0.0.1:9/v1/chat/completions"})"
            "\n");
  EXPECT_EQ(shell.err(), "");

  auto ruled = run_binary(ws, {"--explain", "ruled.json"});
  EXPECT_EQ(ruled.wait_exit(kExitTimeout), 0);
  // The rule takes precedence over the shell intent. Rules are counted from 0, so the only one
  // appears as "rule:0".
  EXPECT_NE(ruled.out().find(R"("reason":"rule:0","route":"remote","rule":0,"target":"https://api.openai.com/v1"})"),
            std::string::npos)
      << ruled.out();

  // Invalid JSON content and an unreadable file both give status 1, with the file named in the
  // message.
  auto broken = run_binary(ws, {"--explain", "broken.json"});
  EXPECT_EQ(broken.wait_exit(kExitTimeout), 1);
  EXPECT_EQ(broken.err().rfind("Error: broken.json is not a chat request: missing field `messages`", 0), 0u)
      << broken.err();
  auto missing = run_binary(ws, {"--explain", "nowhere.json"});
  EXPECT_EQ(missing.wait_exit(kExitTimeout), 1);
  EXPECT_EQ(missing.err(), "Error: cannot read nowhere.json\n");
}

}  // namespace
}  // namespace qf::testing
