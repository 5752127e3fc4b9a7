#include "app/logger.h"
#include "app/gmv_logger.h"

#include <gtest/gtest.h>

namespace {

// Answers false everywhere and has no plug-in.
struct refusing_delegate : ILoggerDelegate {
    bool use_formatter() override { return false; }
    bool use_filter() override { return false; }
    ILogPlugin* plugin() override { return nullptr; }
    bool file_config(log_file_config*) override { return false; }
    bool net_config(log_net_config*) override { return false; }
    bool console_config(log_console_config*) override { return false; }
    int32_t filter_level() override { return 3; }
};

struct net_only_delegate : refusing_delegate {
    bool net_config(log_net_config*) override { return true; }
};

TEST(logger, initialises_only_when_the_delegate_asks_for_a_handler) {
    Logger logger;
    refusing_delegate refusing;
    net_only_delegate net;
    EXPECT_FALSE(logger.init(nullptr));
    EXPECT_FALSE(logger.init(&refusing));
    EXPECT_FALSE(logger.initialised());
    EXPECT_TRUE(logger.init(&net));
    EXPECT_TRUE(logger.init(&refusing)) << "an initialised logger stays so";
    EXPECT_EQ(logger.uninit(), 0);
    EXPECT_FALSE(logger.initialised());
    EXPECT_EQ(logger.uninit(), 0);
    EXPECT_TRUE(logger.init(&net)) << "it can be initialised again";
}

TEST(logger, wrapper_defaults_build_no_handler_and_the_application_logger_builds_the_console) {
    LoggerWrapper wrapper;
    wrapper.init();
    EXPECT_FALSE(wrapper.initialised());

    gmv_logger app;
    EXPECT_FALSE(app.initialised());
    app.init();
    EXPECT_TRUE(app.initialised());
    app.log({3, 0, 0, "message", ""});
    app.write_raw("raw");
    app.flush();
    app.uninit();
    EXPECT_FALSE(app.initialised());
    EXPECT_EQ(app.filter_level(), 3);
    EXPECT_TRUE(app.use_formatter());
    EXPECT_TRUE(app.use_filter());
    log_file_config config;
    EXPECT_FALSE(app.file_config(&config)) << "no file configuration until one is set";
}

}  // namespace
