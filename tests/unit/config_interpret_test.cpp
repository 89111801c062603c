// The settings as a card read takes them: only the whole texts "0" and "1"
// name an HSM mode, and only the whole text "0" probes the slots.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "flow/config.h"

namespace {

using tolvar::flow::HsmMode;
using tolvar::flow::Interpret;
using tolvar::flow::ReadCardConfig;

TEST(Interpret, HsmModeOnlyForTheWholeTexts) {
    struct Case {
        std::string hsm;
        HsmMode mode;
    };
    const Case cases[] = {
        {"0", HsmMode::DirectOnly}, {"1", HsmMode::WithFallback}, {"", HsmMode::BadSetting},
        {"00", HsmMode::BadSetting}, {" 1", HsmMode::BadSetting}, {"1 ", HsmMode::BadSetting},
        {"2", HsmMode::BadSetting},
    };
    for (const Case& c : cases) {
        ReadCardConfig config;
        config.hsm = c.hsm;
        config.search = "0";
        EXPECT_EQ(Interpret(config).hsm, c.mode) << '"' << c.hsm << '"';
    }
}

TEST(Interpret, SearchProbesOrSelectsASlot) {
    struct Case {
        std::string search;
        std::optional<int> slot;
    };
    const Case cases[] = {
        {"0", std::nullopt}, {"00", 0}, {"", 0}, {" 0", 0}, {"2", 2}, {"3x", 3}, {"-1", -1},
    };
    for (const Case& c : cases) {
        ReadCardConfig config;
        config.hsm = "0";
        config.search = c.search;
        EXPECT_EQ(Interpret(config).slot, c.slot) << '"' << c.search << '"';
    }
}

}  // namespace
