/*
 * Checks the two ways a turn hides secret values: TurnSecrets masks a finished text, and
 * StreamMasker masks a text that arrives in pieces. The masker holds back an ending that could be
 * the start of a secret until the next piece or finish() settles it, so what push() gave plus what
 * finish() gives is the full masked text.
 */
#include "agent/redaction.h"

#include <gtest/gtest.h>

#include "common/secret_mask.h"
#include "support/secret_mask_text.h"

namespace tarvenix::agent {
namespace {

using tarvenix::testing::kMask;

TEST(TurnSecrets, MasksEveryOccurrenceLongestValueFirst) {
    TurnSecrets secrets;
    EXPECT_EQ(secrets.mask("nothing to hide"), "nothing to hide");
    // An empty value would match at every position, so adding it must leave the set empty.
    secrets.add("");
    EXPECT_TRUE(secrets.empty());
    secrets.add("abc");
    // Added after its own prefix "abc" on purpose. Masking "abc" first would turn "abcdef" into a
    // mask followed by "def".
    secrets.add("abcdef");
    EXPECT_EQ(secrets.mask("abcdef abc abcabc"), kMask + " " + kMask + " " + kMask + kMask);
}

TEST(StreamMasker, HidesASecretSplitAcrossPiecesAndKeepsEverythingElse) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::string want;  // every piece given back, then what finish() gives
    };
    // The false start shows that held text is not lost: "s3c" could begin "s3cr3t", but "ond"
    // rules that out, so "s3cond" comes back whole. In the row after it, "s3cr" is still open when
    // the stream ends and finish() releases it.
    std::vector<Case> cases = {
        {"split in three", {"key is s3", "cr", "3t!"}, "key is " + kMask + "!"},
        {"whole in one piece", {"s3cr3t"}, kMask},
        {"a false start is given back", {"s3c", "ond"}, "s3cond"},
        {"held end at the close", {"ends with s3cr"}, "ends with s3cr"},
        {"no secret at all", {"Hel", "lo"}, "Hello"},
    };
    for (const auto& c : cases) {
        TurnSecrets secrets;
        secrets.add("s3cr3t");
        StreamMasker masker(secrets);
        std::string out;
        for (const auto& p : c.pieces) {
            std::string given = masker.push(p);
            // Looks at single pieces only. A secret let out in parts would pass here and is caught
            // by comparing the joined text below.
            EXPECT_EQ(given.find("s3cr3t"), std::string::npos) << c.name;
            out += given;
        }
        out += masker.finish();
        EXPECT_EQ(out, c.want) << c.name;
    }
    // Without secrets the pieces pass as they came.
    StreamMasker plain{TurnSecrets{}};
    EXPECT_EQ(plain.push("Hel"), "Hel");
    EXPECT_EQ(plain.finish(), "");
}

}  // namespace
}  // namespace tarvenix::agent
