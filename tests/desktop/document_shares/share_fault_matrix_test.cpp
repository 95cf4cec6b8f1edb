// Every step of a share's life against every fault between this device and
// the sync service, generated: a first publish, an update, a withdrawal, a
// publish after a withdrawal, a move to the bin and a purge (each withdrawing
// first, as the window does) × a repeated delivery, a cut before and after
// the service applied the request, 409, 412, 429, 500 and 503 before and
// after it applied, a request held past the application's wait and passed on
// late, the network off then on, and the application killed and started
// again while the outcome is unconfirmed. The fault is on the step's own
// request (the upload, or the withdrawal); the document is one the window
// shows, whose word is read after every round.
//
// Within a bound of rounds after the fault ends, the window's word equals
// what the service serves ("已共享" or "共享 · 有修改" for a served share, "共享"
// for none), the sidebar's list agrees, and no round sends more than its
// bound; a share the person asked for that the service applied is never
// withdrawn by the application; a withdrawal the person asked for ends
// withdrawn; and whatever is served can then be withdrawn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/workspace_commands/purge_documents.h"
#include "tests/desktop/document_shares/share_test_fixture.h"

namespace orvo::desktop::document_shares {
namespace {

enum class Step : std::uint8_t { FirstPublish, Update, Withdraw, PublishAgain, Bin, Purge };
enum class Fault : std::uint8_t {
  Repeat,
  CutBeforeApply,
  CutAfterApply,
  RefusedBeforeApply,
  RefusedAfterApply,
  DelayPastTheWait,
  NetworkOffThenOn,
  KillAndRestart,
};

struct Cell {
  Step step;
  Fault fault;
  int status = 0;  // the refusal's status
};

constexpr std::string_view step_name(Step step) {
  switch (step) {
    case Step::FirstPublish: return "FirstPublish";
    case Step::Update: return "Update";
    case Step::Withdraw: return "Withdraw";
    case Step::PublishAgain: return "PublishAgain";
    case Step::Bin: return "Bin";
    case Step::Purge: return "Purge";
  }
  return "";
}

std::string cell_name(const Cell& cell) {
  std::string name(step_name(cell.step));
  switch (cell.fault) {
    case Fault::Repeat: return name + "_Repeat";
    case Fault::CutBeforeApply: return name + "_CutBeforeApply";
    case Fault::CutAfterApply: return name + "_CutAfterApply";
    case Fault::RefusedBeforeApply: return name + "_" + std::to_string(cell.status) + "BeforeApply";
    case Fault::RefusedAfterApply: return name + "_" + std::to_string(cell.status) + "AfterApply";
    case Fault::DelayPastTheWait: return name + "_DelayPastTheWait";
    case Fault::NetworkOffThenOn: return name + "_NetworkOffThenOn";
    case Fault::KillAndRestart: return name + "_KillAndRestart";
  }
  return name;
}

std::vector<Cell> all_cells() {
  std::vector<Cell> cells;
  for (const Step step :
       {Step::FirstPublish, Step::Update, Step::Withdraw, Step::PublishAgain, Step::Bin, Step::Purge}) {
    for (const Fault fault : {Fault::Repeat, Fault::CutBeforeApply, Fault::CutAfterApply,
                              Fault::DelayPastTheWait, Fault::NetworkOffThenOn, Fault::KillAndRestart})
      cells.push_back({step, fault});
    for (const Fault fault : {Fault::RefusedBeforeApply, Fault::RefusedAfterApply})
      for (const int status : {409, 412, 429, 500, 503}) cells.push_back({step, fault, status});
  }
  return cells;
}

bool publishes(Step step) {
  return step == Step::FirstPublish || step == Step::Update || step == Step::PublishAgain;
}

// Whether the step's own request reaches the service and takes effect there
// (possibly late, once the fault ends).
bool applied(Fault fault) {
  return fault != Fault::CutBeforeApply && fault != Fault::RefusedBeforeApply &&
         fault != Fault::NetworkOffThenOn;
}

// The error code a refusal of each status carries, none of them one after
// which the service certainly holds nothing.
std::string refusal_code(int status) {
  switch (status) {
    case 409: return "SHARE_REVISION_CONFLICT";
    case 412: return "PRECONDITION_FAILED";
    case 429: return "RATE_LIMITED";
    case 500: return "INTERNAL";
    default: return "UNAVAILABLE";
  }
}

// Rounds a fault may take to be followed once it ended: the waits for a
// landing (twice the transport's time-out at most) pass at one round a minute.
constexpr int kRoundsAfterTheFault = 8;

class ShareFaultMatrix : public DocumentShareTest, public ::testing::WithParamInterface<Cell> {
 protected:
  // The step's mutating request as the fault knobs name it.
  std::string target() const {
    return std::string(R"("path": "/v1/shares/*", "method": ")") +
           (publishes(GetParam().step) ? "PUT" : "DELETE") + "\"";
  }
  void inject() {
    const Cell& cell = GetParam();
    const std::string reply = R"(, "contentType": "application/json", "body": "{\"error\":{\"code\":\")" +
                              refusal_code(cell.status) + R"(\"}}")";
    switch (cell.fault) {
      case Fault::Repeat: fault("{" + target() + R"(, "repeat": true})"); break;
      case Fault::CutBeforeApply:
      case Fault::DelayPastTheWait:
      case Fault::KillAndRestart: fault("{" + target() + R"(, "cut": true})"); break;
      case Fault::CutAfterApply: fault("{" + target() + R"(, "applyThenDrop": true})"); break;
      case Fault::RefusedBeforeApply:
        fault("{" + target() + R"(, "status": )" + std::to_string(cell.status) + reply + "}");
        break;
      case Fault::RefusedAfterApply:
        fault("{" + target() + R"(, "status": )" + std::to_string(cell.status) + reply +
              R"(, "afterApply": true})");
        break;
      case Fault::NetworkOffThenOn: fault(R"({"path": "/v1/shares/*", "cut": true})"); break;
    }
  }
  // Ends the fault after the step ran: the relay forgets what it cut, passes
  // it on late, or the application starts again before it lands.
  void end_fault(const std::string& id) {
    const Cell& cell = GetParam();
    fault("{" + target() + R"(, "clear": true})");
    switch (cell.fault) {
      case Fault::CutBeforeApply: ASSERT_EQ(sync.discard_cut(), 1U); break;
      case Fault::DelayPastTheWait:
        // Held past the wait: the rounds meanwhile settle what they read.
        for (int round = 0; round < 5; ++round) {
          pass(std::chrono::seconds(60));
          (void)word(id);
          ASSERT_TRUE(recover());
        }
        ASSERT_EQ(sync.forward_cut(), 1U);
        break;
      case Fault::NetworkOffThenOn:
        // Rounds while the network is off fail, the document being one the window shows.
        pass(std::chrono::seconds(60));
        (void)word(id);
        EXPECT_FALSE(recover());
        fault(R"({"path": "/v1/shares/*", "clear": true})");
        (void)sync.discard_cut();
        break;
      case Fault::KillAndRestart:
        restart();
        ASSERT_EQ(sync.forward_cut(), 1U);
        break;
      default: break;
    }
  }
  // What the window should read of the service's share.
  std::string served_word(const std::string& id) {
    const auto served = sync.share(id);
    if (!served || served->status != "active") return "共享";
    const auto shown = workspace_commands::get_document_share(*state, id).value();
    const std::int64_t revision = [&] {
      auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
      return (*repository)->document_revision(id).value_or(0);
    }();
    // A link known here shows changes to publish against the revision the service serves.
    if (shown && shown->url && shown->published_revision == served->published_revision)
      return served->published_revision < revision ? "共享 · 有修改" : "已共享";
    return shown && shown->url ? "(the served revision)" : "已共享";
  }
  bool listed(const std::string& id) {
    const auto ids = workspace_commands::bootstrap_workspace(*state).value().shared_document_ids;
    return std::ranges::find(ids, id) != ids.end();
  }
};

TEST_P(ShareFaultMatrix, TheWindowShowsWhatTheServiceServesOnceTheFaultEnds) {
  const Cell& cell = GetParam();
  const std::string id = new_document(cell_name(cell));
  std::optional<std::string> link;
  if (cell.step != Step::FirstPublish) link = VALUE_OR_FAIL(publish_document_share(*state, id, "u1")).url;
  if (cell.step == Step::Update) edit(id, "an edit to publish");
  if (cell.step == Step::PublishAgain) {
    ASSERT_TRUE(revoke_document_share(*state, id, "u1"));
  }
  if (cell.step == Step::Purge) {
    ASSERT_TRUE(workspace_commands::delete_document(*state, id));
  }
  const int deletes_before = share_calls("DELETE");

  inject();
  bool step_done = false;
  switch (cell.step) {
    case Step::FirstPublish:
    case Step::Update:
    case Step::PublishAgain: step_done = publish_document_share(*state, id, "u1").has_value(); break;
    case Step::Withdraw: step_done = revoke_document_share(*state, id, "u1").has_value(); break;
    case Step::Bin:
      // The window withdraws first and moves the document only once that is done.
      step_done = revoke_document_shares(*state, {id}, "u1").has_value() &&
                  workspace_commands::delete_document(*state, id).has_value();
      break;
    case Step::Purge:
      step_done = revoke_document_shares(*state, {id}, "u1").has_value() &&
                  workspace_commands::purge_documents(*state, {id}).has_value();
      break;
  }
  end_fault(id);
  if (HasFatalFailure()) return;

  // Within the bound, the window's word is the service's, and stays so.
  int followed_at = -1;
  for (int round = 0; round < kRoundsAfterTheFault; ++round) {
    const bool purged = cell.step == Step::Purge && step_done;
    if (!purged && word(id) == served_word(id)) {
      followed_at = round;
      break;
    }
    if (purged) {
      followed_at = round;
      break;
    }
    pass(std::chrono::seconds(60));
    int requests = 0;
    const auto recovered = recover(nullptr, &requests);
    EXPECT_TRUE(recovered) << recovered.error().message();
    EXPECT_LE(requests, kShareRequestsPerRound + 2);
  }
  ASSERT_GE(followed_at, 0) << "the window reads “" << word(id) << "” while the service serves “"
                            << served_word(id) << "”";
  const bool purged = cell.step == Step::Purge && step_done;
  if (!purged) {
    pass(std::chrono::seconds(60));
    ASSERT_TRUE(recover());
    EXPECT_EQ(word(id), served_word(id));
    EXPECT_EQ(listed(id), word(id) != "共享");
  }

  const auto served = sync.share(id);
  const bool serving = served && served->status == "active";
  if (publishes(cell.step)) {
    // The person asked for it: served if and only if the service applied
    // it, and never withdrawn by the application.
    EXPECT_EQ(share_calls("DELETE"), deletes_before);
    if (applied(cell.fault)) {
      ASSERT_TRUE(serving);
      EXPECT_EQ(served->published_revision,
                VALUE_OR_FAIL(workspace_commands::get_document(*state, id)).revision);
      if (cell.step == Step::Update) {
        EXPECT_EQ(served->generation, 2);
        EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))->url, link);
      }
    } else {
      EXPECT_EQ(serving, cell.step == Step::Update);
      if (cell.step == Step::Update) {
        EXPECT_EQ(served->generation, 1);
      }
    }
  } else {
    // The person asked for the withdrawal: it is seen through.
    EXPECT_FALSE(serving);
    EXPECT_EQ(pending_row(id), "");
  }
  // Whatever is served can be withdrawn.
  if (serving) {
    ASSERT_TRUE(revoke_document_share(*state, id, "u1"));
    EXPECT_NE(sync.share(id)->status, "active");
    EXPECT_EQ(word(id), "共享");
    EXPECT_FALSE(listed(id));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStepAndFault, ShareFaultMatrix, ::testing::ValuesIn(all_cells()),
                         [](const ::testing::TestParamInfo<Cell>& generated) {
                           return cell_name(generated.param);
                         });

}  // namespace
}  // namespace orvo::desktop::document_shares
