// The relay between XCB and the X server's socket, over real sockets: a socket pair stands for the
// server's connection, and the descriptor XCB would have is read and written as XCB would.
#include "compat/x11/xrelay.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string packet(uint8_t type, uint32_t extraWords) {
    std::string bytes(32 + 4 * static_cast<size_t>(extraWords), '\0');
    bytes[0] = static_cast<char>(type);
    memcpy(bytes.data() + 4, &extraWords, sizeof extraWords);
    return bytes;
}

constexpr uint8_t errorType = 0, replyType = 1, keyPressType = 2, genericType = 35;

// An error is 32 bytes, whatever its fifth to eighth say.
std::string errorPacket() {
    std::string bytes = packet(errorType, 0);
    bytes[4] = 7;
    return bytes;
}

class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        server = ends[0];
        xcb = ends[1];
        relay = startRelay(xcb, XcbCounter{writtenOf, readOf, this});
        ASSERT_NE(relay, nullptr);
    }
    void TearDown() override {
        close(xcb);
        endRelay(relay);
        if (server >= 0)
            close(server);
    }

    void pump() { pumpRelay(relay); }

    // As XCB writes a request, counting it as xcb_total_written does.
    void xcbWrites(const std::string &bytes) {
        ASSERT_EQ(send(xcb, bytes.data(), bytes.size(), MSG_DONTWAIT),
                  static_cast<ssize_t>(bytes.size()));
        written += bytes.size();
    }

    void serverSends(const std::string &bytes) const {
        ASSERT_EQ(send(server, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    // What XCB's descriptor has to read now; `ended` once it reads the end of the stream. XCB
    // leaves out of its count the rest of a packet longer than its queue: `counted` false.
    std::string xcbReads(bool *ended = nullptr, bool counted = true) {
        std::string bytes;
        char buffer[4096];
        for (;;) {
            ssize_t count = recv(xcb, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0) {
                bytes.append(buffer, static_cast<size_t>(count));
                if (counted)
                    read += static_cast<uint64_t>(count);
                continue;
            }
            if (ended != nullptr)
                *ended = count == 0;
            return bytes;
        }
    }

    // The events the relay has, as they came from the server: XCB's layout puts the full sequence
    // number after the first 32 bytes.
    std::string eventsTaken() {
        std::string bytes;
        while (xcb_generic_event_t *event = takeRelayEvent(relay)) {
            const char *raw = reinterpret_cast<const char *>(event);
            uint32_t extra = 0;
            if ((event->response_type & 0x7F) == genericType)
                memcpy(&extra, raw + 4, sizeof extra);
            bytes.append(raw, 32);
            bytes.append(raw + 36, 4 * static_cast<size_t>(extra));
            dropRelayEvent(relay, event);
        }
        return bytes;
    }

    // Everything handed out so far, events first.
    std::string handedOut(bool *ended = nullptr) { return eventsTaken() + xcbReads(ended); }

    // What is handed out until XCB finds the end, each pump being what a readable server socket
    // brings about; a few are enough.
    std::string handedOutToTheEnd(bool *ended) {
        std::string bytes;
        for (int round = 0; round < 3 && !*ended; ++round) {
            pump();
            bytes += handedOut(ended);
        }
        return bytes;
    }

    static uint64_t writtenOf(void *test) { return static_cast<Relay *>(test)->written; }
    static uint64_t readOf(void *test) { return static_cast<Relay *>(test)->read; }

    int server = -1;
    int xcb = -1;
    uint64_t written = 0, read = 0; // as XCB would count them
    XRelay *relay = nullptr;
};

struct SplitCase {
    const char *name;
    std::string first; // the packet passed whole
};

class RelaySplit : public Relay, public ::testing::WithParamInterface<SplitCase> {};

// The server's bytes arrive one at a time, and the next packet's first 33 behind the first: neither
// XCB nor the event queue is ever given part of a packet.
TEST_P(RelaySplit, HandsOutOnlyWholePackets) {
    const std::string &first = GetParam().first;
    std::string stream = first + packet(genericType, 4).substr(0, 33);
    std::string passed;
    for (size_t at = 0; at < stream.size(); ++at) {
        serverSends(stream.substr(at, 1));
        pump();
        passed += handedOut();
        ASSERT_TRUE(passed.empty() || passed == first) << "after byte " << at;
    }
    EXPECT_EQ(passed, first);
    EXPECT_FALSE(relayHoldsPackets(relay));
}

INSTANTIATE_TEST_SUITE_P(
    Packets, RelaySplit,
    ::testing::Values(SplitCase{"Event", packet(keyPressType, 0)},
                      SplitCase{"Error", errorPacket()}, SplitCase{"Reply", packet(replyType, 40)},
                      SplitCase{"EmptyReply", packet(replyType, 0)},
                      SplitCase{"GenericEvent", packet(genericType, 3)},
                      SplitCase{"GenericEventLongerThanASlot", packet(genericType, 40)},
                      SplitCase{"SentGenericEvent", packet(0x80 | genericType, 2)},
                      SplitCase{"LongReply", packet(replyType, 20000)}),
    [](const auto &info) { return std::string(info.param.name); });

// Events go to the relay's queue, in order and in XCB's layout, and the replies and errors between
// them to XCB, in order: nothing overtakes a reply that has to wait.
TEST_F(Relay, EventsGoToTheQueueAndRepliesToXcb) {
    std::string generic = packet(genericType, 2), press = packet(keyPressType, 0);
    for (size_t at = 32; at < generic.size(); ++at)
        generic[at] = static_cast<char>(at);
    press[1] = 38;
    std::string firstReply = packet(replyType, 1), error = errorPacket();
    serverSends(generic + firstReply + press + error + packet(keyPressType, 0));
    pump();
    EXPECT_EQ(eventsTaken(), generic + press);
    EXPECT_EQ(xcbReads(), firstReply) << "the error, and what follows, wait for XCB to read it";
    pump();
    EXPECT_EQ(xcbReads(), error);
    EXPECT_EQ(eventsTaken(), packet(keyPressType, 0));
    EXPECT_FALSE(relayHoldsPackets(relay));
}

// The relay keeps events in slots of its own and allocates those longer than a slot, or that come
// while every slot is taken: either way they come out whole and in order, and slots given back
// serve again.
TEST_F(Relay, EventsComeOutWholeWhetherOrNotTheyFitASlot) {
    for (int burst = 1; burst <= 40; burst += 3) {
        SCOPED_TRACE(burst);
        std::string events;
        for (int index = 0; index < burst; ++index) {
            std::string event = index % 3 == 0   ? packet(keyPressType, 0)
                                : index % 3 == 1 ? packet(genericType, 2)
                                                 : packet(genericType, 40);
            event[1] = static_cast<char>(index);
            events += event;
        }
        serverSends(events);
        pump();
        ASSERT_EQ(eventsTaken(), events);
    }
}

// A full event queue holds the events behind it until some are taken.
TEST_F(Relay, AFullQueueHoldsTheRest) {
    std::string events;
    for (int index = 0; index < 300; ++index) {
        std::string event = packet(keyPressType, 0);
        event[1] = static_cast<char>(index);
        events += event;
    }
    serverSends(events);
    pump();
    std::string taken = eventsTaken();
    EXPECT_LT(taken.size(), events.size());
    EXPECT_TRUE(relayHoldsPackets(relay));
    EXPECT_TRUE(relayCanPass(relay));
    pump();
    taken += eventsTaken();
    EXPECT_EQ(taken, events);
}

// What is passed to XCB waits until XCB has read what was passed before, so that a send never has
// to be split: the relay holds it, and says so.
TEST_F(Relay, PassesMoreOnlyOnceXcbHasReadTheLast) {
    std::string first = packet(replyType, 2), second = errorPacket();
    serverSends(first);
    pump();
    serverSends(second);
    pump();
    EXPECT_TRUE(relayHoldsPackets(relay));
    EXPECT_EQ(xcbReads(), first);
    EXPECT_TRUE(relayHoldsPackets(relay)) << "the second is still held";
    pump();
    EXPECT_EQ(xcbReads(), second);
    EXPECT_FALSE(relayHoldsPackets(relay));
}

// Whether XCB has read all that was passed: by its count, and by the kernel's where that falls
// short.
TEST_F(Relay, KnowsWhenXcbHasReadAllThatWasPassed) {
    auto allRead = [this] { return relayPassedAllRead(relay); };
    EXPECT_TRUE(allRead());
    serverSends(packet(replyType, 3));
    pump();
    EXPECT_FALSE(allRead());
    xcbReads();
    EXPECT_TRUE(allRead());
    serverSends(errorPacket());
    pump();
    xcbReads(nullptr, false);
    EXPECT_FALSE(allRead()) << "XCB's count falls short";
    EXPECT_FALSE(relayHoldsPackets(relay)) << "the kernel's does not";
    EXPECT_TRUE(allRead()) << "the counts agree again";
    serverSends(packet(replyType, 0));
    pump();
    EXPECT_FALSE(allRead());
    xcbReads();
    EXPECT_TRUE(allRead());
    serverSends(packet(keyPressType, 0));
    pump();
    EXPECT_TRUE(allRead()) << "an event goes to the queue";
    // The end: XCB has still to read it.
    close(server);
    server = -1;
    pump();
    EXPECT_FALSE(allRead());
}

// Once XCB was found with nothing, it is not asked again until something is passed to it: events
// go to the relay's queue and pass nothing; a reply, an error and the end each do.
TEST_F(Relay, KnowsWhenXcbMayHoldSomething) {
    EXPECT_TRUE(relayXcbMayHold(relay)) << "until XCB is first found with nothing";
    noteXcbEmpty(relay);
    EXPECT_FALSE(relayXcbMayHold(relay));
    serverSends(packet(keyPressType, 0) + packet(genericType, 2));
    pump();
    EXPECT_FALSE(relayXcbMayHold(relay)) << "events pass nothing to XCB";
    eventsTaken();
    for (const std::string &passed : {packet(replyType, 1), errorPacket()}) {
        serverSends(passed);
        pump();
        EXPECT_TRUE(relayXcbMayHold(relay));
        EXPECT_EQ(xcbReads(), passed);
        noteXcbEmpty(relay);
        EXPECT_FALSE(relayXcbMayHold(relay));
    }
    close(server);
    server = -1;
    pump();
    EXPECT_TRUE(relayXcbMayHold(relay)) << "XCB has the end to find";
}

// The server's end: XCB reads the whole packets that came before it, then the end, never part of
// the packet the server left unfinished.
TEST_F(Relay, TheServersEndReachesXcbAfterTheWholePackets) {
    std::string whole = packet(keyPressType, 0) + packet(replyType, 1);
    serverSends(whole + packet(replyType, 5).substr(0, 40));
    close(server);
    server = -1;
    bool ended = false;
    EXPECT_EQ(handedOutToTheEnd(&ended), whole);
    EXPECT_TRUE(ended);
    // XCB's own writes still succeed rather than raise SIGPIPE.
    xcbWrites("abcd");
    pump();
}

// A packet that claims more than any the program asks for is a stream gone wrong: XCB finds the
// connection closed rather than wait for it.
TEST_F(Relay, AnImpossibleLengthEndsTheStream) {
    std::string whole = packet(keyPressType, 0);
    std::string huge = packet(replyType, 0);
    uint32_t words = 1u << 24;
    memcpy(huge.data() + 4, &words, sizeof words);
    serverSends(whole);
    pump();
    serverSends(huge);
    bool ended = false;
    EXPECT_EQ(handedOutToTheEnd(&ended), whole);
    EXPECT_TRUE(ended);
}

// XCB's requests reach the server as they are, in order, however they were cut.
TEST_F(Relay, PassesRequestsOnAsTheyCome) {
    std::string requests;
    for (int index = 0; index < 300; ++index)
        requests += std::string(4 + index % 13, static_cast<char>('a' + index % 26));
    for (size_t at = 0; at < requests.size(); at += 97) {
        xcbWrites(requests.substr(at, 97));
        pump();
    }
    EXPECT_FALSE(relayHoldsRequests(relay));
    std::string received;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = recv(server, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        received.append(buffer, static_cast<size_t>(count));
    EXPECT_EQ(received, requests);
}

} // namespace
