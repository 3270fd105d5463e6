// The display client against a real message queue: events, text cut, a missing
// or full queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "CapturedOutput.h"
#include "OSD.h"
#include "Process.h"

namespace {

// Every test gets its own key file, so runs cannot disturb each other or a
// display process on the machine.
class OsdTest : public ::testing::Test {
protected:
    // The client keeps the queue id in the global osdQueueId between calls. Setting it to -1 makes
    // the first event of a test look the queue up through the new key file instead of using an id
    // from the test before.
    void SetUp() override
    {
        // Only the path is chosen here. The file itself appears when a test writes it, which the
        // missing-file test depends on.
        keyFile = makeTempDir("osd") + "/osd.ipc";
        setenv("ZENDRO_OSD_KEYFILE", keyFile.c_str(), 1);
        osdQueueId = -1;
    }
    void TearDown() override
    {
        // A System V queue outlives the process that made it, so it has to be removed by hand.
        // ownQueue stays -1 where the display process owns the queue.
        if (ownQueue != -1)
            msgctl(ownQueue, IPC_RMID, nullptr);
        unsetenv("ZENDRO_OSD_KEYFILE");
        osdQueueId = -1;
    }
    int createQueue()
    {
        // ftok needs an existing file, and its project id 1 must match the client's for both to
        // arrive at the same key.
        writeFile(keyFile, "");
        ownQueue = msgget(ftok(keyFile.c_str(), 1), IPC_CREAT | 0666);
        return ownQueue;
    }
    std::string keyFile;
    int ownQueue = -1;
};

// Sends one event of each kind, in the order of their type numbers 2 to 11. The &= operator still
// makes the call after an earlier failure, which && would skip, so all ten are attempted and the
// result is true only if all succeed.
bool sendAllKinds()
{
    bool ok = true;
    ok &= initGenlock();
    ok &= forceGenlock();
    ok &= requestGenlock();
    ok &= osdPrintf(10, -20, "time: %02d:%02d:%02d", 12, 34, 56);
    ok &= osdClear(3);
    ok &= osdClearAll();
    ok &= osdSetPAL();
    ok &= osdSetNTSC();
    ok &= osdBlank();
    ok &= osdEnableLogo(-7);
    return ok;
}

// Reads the queue back in order of sending and checks each message down to the unused bytes of its
// text.
TEST_F(OsdTest, EveryKindArrivesWithItsFieldsOnTheQueue)
{
    int queue = createQueue();
    ASSERT_NE(queue, -1);
    ASSERT_TRUE(sendAllKinds());
    // The id found by the first event is kept for the following ones.
    EXPECT_EQ(osdQueueId, queue);

    struct Expected {
        long type;
        int arg1, arg2;
        const char* text;
    };
    const Expected expected[] = {
        {2, 0, 0, ""},  {3, 0, 0, ""},  {4, 0, 0, ""}, {5, 10, -20, "time: 12:34:56"}, {6, 3, 0, ""},
        {7, 0, 0, ""},  {8, 0, 0, ""},  {9, 0, 0, ""}, {10, 0, 0, ""},                 {11, -7, 0, ""},
    };
    for (const Expected& e : expected) {
        OSDQueueMessage message;
        // The filler shows up any byte the receive did not write: a zero found later must have
        // come from the message.
        memset(&message, 0x55, sizeof message);
        ssize_t size = msgrcv(queue, &message, sizeof message.m_payload, 0, IPC_NOWAIT);
        ASSERT_EQ(size, 96) << "kind " << e.type;
        OSDEvent event;
        // The payload does not include the type, which msgrcv stores in m_type. The copy therefore
        // starts at m_arg1 and runs on over the members behind it.
        memcpy(&event.m_arg1, message.m_payload, 96);
        EXPECT_EQ(message.m_type, e.type);
        EXPECT_EQ(event.m_arg1, e.arg1) << "kind " << e.type;
        EXPECT_EQ(event.m_arg2, e.arg2) << "kind " << e.type;
        EXPECT_STREQ(event.m_text, e.text) << "kind " << e.type;
        // Starts at the terminator and covers the rest of the array, so no leftover bytes of the
        // sender's memory may travel with a short text.
        for (size_t i = strlen(e.text); i < sizeof event.m_text; ++i)
            ASSERT_EQ(event.m_text[i], 0) << "kind " << e.type << " byte " << i;
    }
}

TEST_F(OsdTest, TextIsCutToEightyCharacters)
{
    int queue = createQueue();
    ASSERT_NE(queue, -1);
    // A repeating alphabet makes the place of the cut visible: the 80th character is index 79, and
    // 79 % 26 = 1 gives 'B'.
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += char('A' + i % 26);
    // Far longer than the text field, to exercise formatting that overruns it by thousands of
    // characters.
    std::string huge(5000, 'z');
    ASSERT_TRUE(osdPrintf(0, 0, "%s", hundred.c_str()));
    ASSERT_TRUE(osdPrintf(1, 1, "%s", huge.c_str()));
    // A short text after two long ones must arrive without any of their remains.
    ASSERT_TRUE(osdPrintf(2, 2, "exactly"));
    const std::string texts[] = {hundred.substr(0, 80), huge.substr(0, 80), "exactly"};
    for (const std::string& text : texts) {
        OSDQueueMessage message;
        ASSERT_EQ(msgrcv(queue, &message, sizeof message.m_payload, 0, IPC_NOWAIT), 96);
        OSDEvent event;
        memcpy(&event.m_arg1, message.m_payload, 96);
        EXPECT_EQ(std::string(event.m_text), text);
    }
}

TEST_F(OsdTest, NoQueueEveryCallFailsAndLogsOnce)
{
    // With the file there ftok succeeds, so it is the queue lookup itself that fails.
    writeFile(keyFile, "");
    CapturedOutput stderrCapture(STDERR_FILENO);
    EXPECT_FALSE(initGenlock());
    EXPECT_FALSE(forceGenlock());
    EXPECT_FALSE(requestGenlock());
    EXPECT_FALSE(osdPrintf(1, 2, "x"));
    EXPECT_FALSE(osdClear(0));
    EXPECT_FALSE(osdClearAll());
    EXPECT_FALSE(osdSetPAL());
    EXPECT_FALSE(osdSetNTSC());
    EXPECT_FALSE(osdBlank());
    EXPECT_FALSE(osdEnableLogo(1));
    std::string err = stderrCapture.finish();
    std::string line = "Failed to msgget() in ../common/OSD.cpp:initEventQueue()\n";
    std::string expected;
    // One line per call: no failed lookup is remembered, so ten events make ten attempts.
    for (int i = 0; i < 10; ++i)
        expected += line;
    EXPECT_EQ(err, expected);
    EXPECT_EQ(osdQueueId, -1);

    // A display process that appears later is found by the next event.
    ASSERT_NE(createQueue(), -1);
    EXPECT_TRUE(osdClear(0));
}

// No key file is written, so the lookup ends at ftok. The single line expected also shows that
// msgget is not tried afterwards.
TEST_F(OsdTest, MissingKeyFileLogsTheFtokFailure)
{
    CapturedOutput stderrCapture(STDERR_FILENO);
    EXPECT_FALSE(osdBlank());
    EXPECT_EQ(stderrCapture.finish(), "Failed to ftok() in ../common/OSD.cpp:initEventQueue()\n");
}

// The display process removed its queue (it ended) and a restarted one made
// a new queue on the same key: the failed send is reported, and the next
// event looks the queue up again and reaches the new one.
TEST_F(OsdTest, RemovedQueueIsLookedUpAgainOnTheNextEvent)
{
    int queue = createQueue();
    ASSERT_TRUE(osdBlank());
    // Removed without the client's knowledge: osdQueueId still names the old queue.
    msgctl(queue, IPC_RMID, nullptr);
    ownQueue = -1;
    int restarted = createQueue();
    ASSERT_NE(restarted, -1);
    // The ids must differ, or the stale id would reach the new queue and the send would not fail.
    ASSERT_NE(restarted, queue);
    CapturedOutput stderrCapture(STDERR_FILENO);
    EXPECT_FALSE(osdBlank());
    std::string err = stderrCapture.finish();
    // rfind with position 0 tests for a prefix; the text after the parenthesis is left open.
    EXPECT_EQ(err.rfind("Failed to msgsnd() in ../common/OSD.cpp:sendEvent() (", 0), 0u) << err;
    // The failed send drops the id but does not repeat its event: the first message on the new
    // queue below is the logo, not the blank.
    EXPECT_EQ(osdQueueId, -1);

    EXPECT_TRUE(osdEnableLogo(4));
    EXPECT_EQ(osdQueueId, restarted);
    OSDQueueMessage message;
    ASSERT_EQ(msgrcv(restarted, &message, sizeof message.m_payload, 0, IPC_NOWAIT), 96);
    EXPECT_EQ(message.m_type, OSD_ENABLE_LOGO);
}

// A display process that stopped reading: its queue fills, and a sender must
// not wait for room. Events are dropped, with one line for the run of drops,
// and the sender goes on once the queue takes events again.
TEST_F(OsdTest, FullQueueDropsEventsWithoutWaiting)
{
    int queue = createQueue();
    ASSERT_NE(queue, -1);
    msqid_ds info;
    ASSERT_EQ(msgctl(queue, IPC_STAT, &info), 0);
    // Room for exactly one 96-byte payload. A second one would make 192 bytes and must wait or be
    // refused.
    info.msg_qbytes = 96;
    ASSERT_EQ(msgctl(queue, IPC_SET, &info), 0);
    ASSERT_TRUE(osdSetPAL());  // the queue is now full

    std::atomic<int> finished{0};
    CapturedOutput stderrCapture(STDERR_FILENO);
    // The sends run in a thread of their own, so a client that blocks shows up as a failed check
    // and not as a hanging test.
    std::thread sender([&] {
        EXPECT_FALSE(requestGenlock());
        EXPECT_FALSE(osdPrintf(1, 2, "dropped"));
        finished = 1;
    });
    // Waits up to 200 x 50 ms = 10 s and stops early once the sender is through.
    for (int i = 0; i < 200 && !finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!finished)
        msgctl(queue, IPC_RMID, nullptr);  // wakes a sender stuck in the queue
    // The join comes before the capture ends, so both sends have written all they will write.
    sender.join();
    std::string dropped = stderrCapture.finish();
    ASSERT_TRUE(finished) << "the sender waited for room";
    // Two events were dropped but only the first is announced, with type 4 for requestGenlock.
    EXPECT_EQ(dropped, "Display queue full in ../common/OSD.cpp:sendEvent(): dropping events (first of type 4)\n");

    OSDQueueMessage message;
    // Taking the one queued message out makes room again, which the next event needs to get
    // through.
    ASSERT_EQ(msgrcv(queue, &message, sizeof message.m_payload, 0, IPC_NOWAIT), 96);
    EXPECT_EQ(message.m_type, OSD_SET_PAL);
    stderrCapture.start();
    EXPECT_TRUE(osdClear(3));
    // The count covers the whole run of drops: requestGenlock and osdPrintf make 2.
    EXPECT_EQ(stderrCapture.finish(),
              "Display queue takes events again in ../common/OSD.cpp:sendEvent(): 2 dropped\n");
    ASSERT_EQ(msgrcv(queue, &message, sizeof message.m_payload, 0, IPC_NOWAIT), 96);
    EXPECT_EQ(message.m_type, OSD_CLEAR);
    EXPECT_EQ(msgrcv(queue, &message, sizeof message.m_payload, 0, IPC_NOWAIT), -1) << "nothing else was queued";
}

// Runs the real display program against the client through two lives on one key file, ended once
// by SIGTERM and once by SIGINT. Each time it must exit with 0 and take its queue with it.
TEST_F(OsdTest, DisplayProcessPrintsEveryEventAndRemovesItsQueue)
{
    ChildProcess display = startProcess({buildPath("osd-display")}, {"ZENDRO_OSD_KEYFILE=" + keyFile});
    // The client does not create a queue, so events sent before this line appears could fail.
    ASSERT_TRUE(waitForText(display.stdoutPath, "osd-display: queue ", 20000));
    ASSERT_TRUE(sendAllKinds());
    ASSERT_TRUE(osdPrintf(5, 6, "%s", std::string(100, 'q').c_str()));
    // Matched as one piece of text, so the order counts and no other line may stand between these.
    const std::string lines = "2 initGenlock\n"
                              "3 forceGenlock\n"
                              "4 requestGenlock\n"
                              "5 osdPrintf x=10 y=-20 text=\"time: 12:34:56\"\n"
                              "6 osdClear n=3\n"
                              "7 osdClearAll\n"
                              "8 osdSetPAL\n"
                              "9 osdSetNTSC\n"
                              "10 osdBlank\n"
                              "11 osdEnableLogo n=-7\n"
                              "5 osdPrintf x=5 y=6 text=\"" +
                              std::string(80, 'q') + "\"\n";
    EXPECT_TRUE(waitForText(display.stdoutPath, lines, 20000)) << readFile(display.stdoutPath);

    sendSignal(display, SIGTERM);
    EXPECT_EQ(waitExit(display, 20000), 0);
    // Without IPC_CREAT msgget only finds an existing queue, so -1 here means the key has none.
    // The check must follow waitExit, when the program is done removing it.
    EXPECT_EQ(msgget(ftok(keyFile.c_str(), 1), 0666), -1);
    EXPECT_TRUE(waitForText(display.stdoutPath, "osd-display: queue removed\n", 1000));

    // Restarted on the same key file, it serves again; SIGINT ends it too.
    ChildProcess again = startProcess({buildPath("osd-display")}, {"ZENDRO_OSD_KEYFILE=" + keyFile});
    ASSERT_TRUE(waitForText(again.stdoutPath, "osd-display: queue ", 20000));
    CapturedOutput stderrCapture(STDERR_FILENO);
    EXPECT_FALSE(osdClearAll());  // still sent to the removed queue: reported, then looked up again
    stderrCapture.finish();
    EXPECT_TRUE(osdClear(0));
    EXPECT_TRUE(waitForText(again.stdoutPath, "6 osdClear n=0\n", 20000));
    const std::vector<std::string> env = {"ZENDRO_OSD_KEYFILE=" + keyFile};
    // osd-send is a separate process with no id from before, so it finds the restarted queue at
    // its first event.
    EXPECT_EQ(runProcess({buildPath("osd-send"), "print", "3", "4", "by hand"}, env, 20000), 0);
    EXPECT_EQ(runProcess({buildPath("osd-send"), "logo", "2"}, env, 20000), 0);
    // print without its last two arguments ends with status 2, where the complete commands above
    // end with 0.
    EXPECT_EQ(runProcess({buildPath("osd-send"), "print", "3"}, env, 20000), 2);
    EXPECT_TRUE(waitForText(again.stdoutPath, "6 osdClear n=0\n5 osdPrintf x=3 y=4 text=\"by hand\"\n11 osdEnableLogo n=2\n", 20000))
        << readFile(again.stdoutPath);
    sendSignal(again, SIGINT);
    EXPECT_EQ(waitExit(again, 20000), 0);
    EXPECT_EQ(msgget(ftok(keyFile.c_str(), 1), 0666), -1);
}

}  // namespace
