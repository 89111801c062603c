// The simulated driver's answers file as an integrator writes it, typos
// included: a code that is not a whole number in the range of int, a "\x"
// without two hexadecimal digits, a misspelt key or section, a file that
// cannot be read. None may turn a planned failure into a card read, and each
// is said on standard error once per load of the driver.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "workstation.h"

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;
using ReadCard = int (*)(int, char*);

// What the process writes on standard error while it lives: the driver
// speaks when it is loaded and freed too.
class StderrCapture {
public:
    explicit StderrCapture(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = dup(2);
        std::FILE* out = std::fopen(file.c_str(), "wb");
        dup2(fileno(out), 2);
        std::fclose(out);
    }
    ~StderrCapture() { Restore(); }
    std::string Take() {
        Restore();
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream said;
        said << in.rdbuf();
        return said.str();
    }

private:
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

// Slot 2's driver of a variant, loaded straight.
class SimDriver {
public:
    explicit SimDriver(const std::string& variant = "full") {
        std::string path = std::string(TOLVAR_SIM_DRIVER_DIR) + "/" + variant + "/" + DriverFileName(2);
        library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_) read_ = reinterpret_cast<ReadCard>(dlsym(library_, "iReadCardBas"));
    }
    ~SimDriver() {
        if (library_) dlclose(library_);
    }
    bool loaded() const { return read_ != nullptr; }
    // The code and the text written.
    std::pair<int, std::string> Read() {
        char out[1024] = {};
        int code = read_(3, out);
        return {code, out};
    }

private:
    void* library_ = nullptr;
    ReadCard read_ = nullptr;
};

class SimDriverTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("sim_driver_test." + std::to_string(getpid()));
        fs::create_directories(dir_);
        SetEnvironment("TOLVAR_SIM_DRIVERS", (dir_ / "answers.ini").string());
    }
    void TearDown() override { fs::remove_all(dir_); }
    void WriteAnswers(const std::string& text) { std::ofstream(dir_ / "answers.ini", std::ios::binary) << text; }
    fs::path dir_;
};

struct AnswersCase {
    const char* name;
    const char* answers;
    int code;
    const char* text;
    const char* said;  // "" when nothing may be said
};

const AnswersCase kCases[] = {
    {"code_and_text", "[slot2]\niReadCardBas=0\niReadCardBas.text=A\\x42C\n", 0, "ABC", ""},
    {"least_int", "[slot2]\niReadCardBas=-2147483648\n", INT_MIN, "", ""},
    {"greatest_int", "[Slot2]\nIREADCARDBAS=2147483647\n", INT_MAX, "", ""},
    {"letters", "[slot2]\niReadCardBas=abc\n", -11, "",
     "slot 2: iReadCardBas=abc is not a whole number in the range of int: it answers -11"},
    {"trailing_letter", "[slot2]\niReadCardBas=-2x\n", -11, "", "iReadCardBas=-2x is not a whole number"},
    {"beyond_int", "[slot2]\niReadCardBas=99999999999\n", -11, "", "iReadCardBas=99999999999 is not a whole"},
    {"below_int", "[slot2]\niReadCardBas=-2147483649\n", -11, "", "iReadCardBas=-2147483649 is not a whole"},
    {"escape_without_digits", "[slot2]\niReadCardBas=0\niReadCardBas.text=A\\x4|B\\xZZ|\\x\n", 0,
     "A\\x4|B\\xZZ|\\x", ""},
    {"misspelt_key", "[slot2]\niReadCardBass=0\n", -11, "",
     "key \"iReadCardBass\" in [slot2] is not one the simulated drivers read"},
    {"misspelt_section", "[slto2]\niReadCardBas=0\n", -11, "", "section [slto2] is not one the simulated drivers read"},
    {"slot_without_number", "[slot]\niReadCardBas=0\n", -11, "", "section [slot] is not one"},
    {"misspelt_log_key", "[log]\nfiles=x.log\n", -11, "", "key \"files\" in [log]"},
    // The reader takes a comment line for a key; it is no misspelt setting.
    {"comment_lines", "[slot2]\n; the code, -11 by default\n; a comment with an = in it\niReadCardBas=3\n", 3, "", ""},
    // Another slot's keys are that slot's to tell.
    {"other_slot_key", "[slot1]\niReadCardBass=0\n[slot2]\niReadCardBas=5\n", 5, "", ""},
};

TEST_F(SimDriverTest, AnswersFromTheFileOrTheDefaultWithAWord) {
    for (const AnswersCase& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteAnswers(c.answers);
        StderrCapture capture(dir_ / "stderr");
        std::pair<int, std::string> answer;
        {
            SimDriver driver;
            ASSERT_TRUE(driver.loaded()) << dlerror();
            answer = driver.Read();
        }
        std::string said = capture.Take();
        EXPECT_EQ(answer.first, c.code);
        EXPECT_EQ(answer.second, c.text);
        if (*c.said == '\0') {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_EQ(said.find('\n'), said.size() - 1) << "not one line: " << said;
        }
    }
}

TEST_F(SimDriverTest, AFileThatCannotBeReadIsSaidOncePerLoad) {
    SetEnvironment("TOLVAR_SIM_DRIVERS", (dir_ / "nonexistent.ini").string());
    for (int load = 1; load <= 2; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        StderrCapture capture(dir_ / "stderr");
        {
            SimDriver driver;
            ASSERT_TRUE(driver.loaded());
            EXPECT_EQ(driver.Read().first, -11);
            EXPECT_EQ(driver.Read().first, -11);
        }
        std::string said = capture.Take();
        EXPECT_NE(said.find("nonexistent.ini cannot be read"), std::string::npos) << said;
        EXPECT_EQ(said.find('\n'), said.size() - 1) << "not once: " << said;
    }
}

// The re-entering driver's log line names a code only for a call it made.
TEST_F(SimDriverTest, AReentryThatWasNotMadeSaysWhy) {
    struct {
        const char* reenter;
        std::string library;
        std::string event;
    } cases[] = {
        {"TestConect", TOLVAR_LIBRARY_PATH, "reenter TestConect: not called: not TestConnect or Tolvar_ReadCard"},
        {"TestConnect", (dir_ / "nowhere.so").string(),
         "reenter TestConnect: not called: [reenter] library=" + (dir_ / "nowhere.so").string() + " does not load"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reenter);
        fs::path log = dir_ / "events.log";
        fs::remove(log);
        WriteAnswers(std::string("[slot2]\niReadCardBas=0\niReadCardBas.reenter=") + c.reenter +
                     "\n[reenter]\nlibrary=" + c.library + "\n[log]\nfile=" + log.string() + "\n");
        {
            SimDriver driver("reentering");
            ASSERT_TRUE(driver.loaded()) << dlerror();
            EXPECT_EQ(driver.Read().first, 0);
        }
        std::ifstream in(log);
        std::string events((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(events.find("\n" + c.event + "\n"), std::string::npos) << events;
    }
}

}  // namespace
}  // namespace tolvar::test
