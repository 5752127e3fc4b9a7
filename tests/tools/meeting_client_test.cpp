// The stand-in meeting client's callbacks, called by the receiver's own callback client over
// the real link: codes reach the code file and never a printed line, mapping names and short
// records are printed, and a frame's answer waits for the reader's byte, at most its bound.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/miravon_client.h"
#include "os/process.h"
#include "os/rpc_server.h"
#include "os/rpc_socket.h"
#include "private_runtime.h"
#include "support/temp_dir.h"
#include "tools/meeting-client/meeting_client.h"

namespace {

using namespace miravon::test;

// With with_nul the terminator counts in the size, so "0417" becomes five bytes, which is why the
// expected lines say len=5.
std::vector<uint8_t> bytes_of(const std::string& text, bool with_nul) {
    std::vector<uint8_t> out(text.begin(), text.end());
    if (with_nul) out.push_back(0);
    return out;
}

// Widens each char to two bytes, low byte first, which is right for ASCII text only. The
// terminator is two zero bytes.
std::vector<uint8_t> utf16_with_nul(const std::string& text) {
    std::vector<uint8_t> out;
    for (const char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    out.insert(out.end(), {0, 0});
    return out;
}

// Opens the path afresh, so reading starts at the beginning even while the test still holds its
// own descriptor for writing. A file that cannot be opened gives an empty string, and a read error
// ends the text early.
std::string file_text(const std::string& path) {
    std::string text;
    os::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[256];
    for (ssize_t n; fd && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// The callbacks served at this process's callback endpoint, reached through the receiver's
// callback client, the way the receiver reaches the meeting client.
class meeting_client_callbacks_test : public ::testing::Test {
protected:
    void serve(const meeting_client_outputs& outputs) {
        // The server's procedures run this while the test body may look at the lines, so both
        // sides take lock_.
        auto keep = [this](const std::string& line) {
            std::lock_guard hold(lock_);
            lines_.push_back(line);
        };
        // Registered before listening, so no call can arrive while the interface is still unknown.
        ASSERT_EQ(server_.register_interface(meeting_client_callbacks(outputs, keep)), 0);
        uint32_t session = 0;
        os::process_session_id(getpid(), &session);
        // The endpoint name carries this process's id, and the client below is given the same id,
        // so its calls come back to this process.
        ASSERT_EQ(server_.listen(make_endpoint_name("gmvhostsink", session, getpid())), 0);
        client_ = std::make_unique<rpc_miravon_client>(getpid());
        client_->cookie = 3;
    }
    // Hands out a copy, so the caller can inspect it after the lock is released.
    std::vector<std::string> lines() {
        std::lock_guard hold(lock_);
        return lines_;
    }
    // Polls with a zero timeout and reads nothing, so asking neither waits nor uses up the byte.
    bool pipe_has_byte(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    // Declared first: the server's procedures use them until it stops.
    std::mutex lock_;
    std::vector<std::string> lines_;
    temp_dir folder_;
    // The comma expression runs private_runtime() while the fixture is being built, ahead of
    // server_ and so before any endpoint is made.
    int private_ = (private_runtime(), 0);
    os::rpc_server server_;
    std::unique_ptr<rpc_miravon_client> client_;
};

TEST_F(meeting_client_callbacks_test, codes_go_to_the_code_file_only) {
    const std::string path = folder_.path() + "/codes";
    os::unique_fd codes(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(codes);
    meeting_client_outputs outputs;
    // Only the number is passed on; codes keeps ownership and has to stay open for as long as
    // calls are made.
    outputs.code_fd = codes.get();
    serve(outputs);

    struct code_case {
        int32_t code;
        std::vector<uint8_t> data;
        const char* line;
    };
    // Both 777 and 774 carry a code. A non-digit, as in "12a4", or no data at all makes it
    // unreadable, and no printed line repeats the digits.
    const code_case cases[] = {
        {777, bytes_of("0417", true), "notify cookie=3 code=777 value=0 len=5 code written"},
        {774, bytes_of("9930", true), "notify cookie=3 code=774 value=0 len=5 code written"},
        {777, bytes_of("12a4", true), "notify cookie=3 code=777 value=0 len=5 code unreadable"},
        {777, {}, "notify cookie=3 code=777 value=0 len=0 code unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // An empty case is sent as a null pointer with length 0. Even an unreadable code is
        // answered with 0.
        EXPECT_EQ(client_->on_notify(c.code, 0, c.data.empty() ? nullptr : c.data.data(),
                                     static_cast<uint32_t>(c.data.size())),
                  0);
        EXPECT_EQ(lines().back(), c.line);
    }
    // Four calls leave two lines: the unreadable codes add nothing to the file.
    EXPECT_EQ(file_text(path), "pairing-code 0417\npairing-code 9930\n");
}

TEST_F(meeting_client_callbacks_test, without_a_code_file_the_code_is_not_shown) {
    serve({});
    const auto code = bytes_of("0417", true);
    EXPECT_EQ(client_->on_notify(777, 0, code.data(), static_cast<uint32_t>(code.size())), 0);
    EXPECT_EQ(lines().back(), "notify cookie=3 code=777 value=0 len=5 code not shown (no --code-to)");
}

TEST_F(meeting_client_callbacks_test, mapping_names_and_short_records_are_printed) {
    serve({});
    // 16 characters at two bytes each plus the two-byte terminator make the 34 in the expected
    // line.
    const auto video = utf16_with_nul("miravonasshm4242");
    EXPECT_EQ(client_->on_notify(1000, 0, video.data(), static_cast<uint32_t>(video.size())), 0);
    EXPECT_EQ(lines().back(), "notify cookie=3 code=1000 value=0 len=34 name=miravonasshm4242");
    // The hex keeps the bytes in memory order, 9d first, and is not turned into a number.
    const uint8_t total[] = {0x9d, 0x2c, 0x01, 0x00};
    EXPECT_EQ(client_->on_data(total, 4), 0);
    EXPECT_EQ(lines().back(), "data cookie=3 len=4 hex=9d2c0100");
    // At 65 bytes only the length is printed, without the hex that the four-byte record got.
    const std::vector<uint8_t> record(65, 7);
    EXPECT_EQ(client_->on_data(record.data(), 65), 0);
    EXPECT_EQ(lines().back(), "data cookie=3 len=65");
}

TEST_F(meeting_client_callbacks_test, a_frame_is_answered_once_the_reader_acknowledged_it) {
    const std::string path = folder_.path() + "/frames";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for both reading and writing does not block waiting for another end, and lets
    // the test play the reader by writing into the same descriptor that the callback takes its
    // byte from.
    os::unique_fd pipe(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(pipe);
    meeting_client_outputs outputs;
    outputs.frame_ack_fd = pipe.get();
    outputs.frame_ack_timeout_ms = 100;
    serve(outputs);
    const uint8_t total[] = {1, 2, 3, 4};
    const uint8_t record[20] = {20};

    // The byte must be in the pipe beforehand, because on_data returns only with the answer and
    // this thread could not write it meanwhile.
    ASSERT_EQ(::write(pipe.get(), "a", 1), 1);
    EXPECT_EQ(client_->on_data(record, sizeof record), 0);
    EXPECT_TRUE(pipe_has_byte(pipe.get())) << "a record that is no frame does not wait";
    EXPECT_EQ(client_->on_data(total, 4), 0);
    EXPECT_FALSE(pipe_has_byte(pipe.get())) << "the frame took the reader's byte";
    EXPECT_EQ(lines().back(), "data cookie=3 len=4 hex=01020304");

    // The previous frame emptied the pipe, so this call runs into the 100 ms bound. It still
    // returns 0, and the missed byte shows only in the printed line.
    EXPECT_EQ(client_->on_data(total, 4), 0) << "without a byte the answer still comes after the bound";
    EXPECT_EQ(lines().back(), "frame not acknowledged");
}

}  // namespace
