/*
 * Tests a future that one thread completes with a value or an error and others wait on. wait()
 * reports completion within a time limit, while result() returns the value or throws the stored
 * error and does not itself wait. The first completion is final. The last test covers how an
 * aborted inference is told from other errors.
 */
#include <gtest/gtest.h>

#include <thread>

#include "zavo/common/errors.hpp"
#include "zavo/engines/future.hpp"

using namespace std::chrono_literals;
using zavo::engines::AbortedInference;
using zavo::engines::EventFuture;

TEST(EventFuture, CompletedFromAnotherThreadWakesTheWaiter) {
    EventFuture future;
    EXPECT_FALSE(future.done());
    EXPECT_FALSE(future.wait(10ms));
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        future.set_result(42);
    });
    EXPECT_TRUE(future.wait(5s));
    producer.join();
    EXPECT_TRUE(future.done());
    // The value is held as std::any, so the cast must name the exact stored type; asking for long
    // would throw although 42 would fit.
    EXPECT_EQ(std::any_cast<int>(future.result()), 42);
}

TEST(EventFuture, FirstCompletionWinsAndTheErrorIsRaisedEveryTime) {
    EventFuture future;
    EXPECT_TRUE(future.set_error(std::make_exception_ptr(zavo::ValueError("bad blob"))));
    // A late completion is refused with a false return, not an exception, so competing producers
    // need no check beforehand.
    EXPECT_FALSE(future.set_result(1));
    EXPECT_FALSE(future.set_error(std::make_exception_ptr(zavo::KeyError("late"))));
    // Called twice to show that result() does not use up the stored error.
    for (int i = 0; i < 2; ++i) EXPECT_THROW(future.result(), zavo::ValueError);
}

TEST(EventFuture, ResultBeforeCompletionIsAnError) {
    EventFuture future;
    EXPECT_THROW(future.result(), zavo::RuntimeError);
    // error() can be asked at any stage: before completion it gives null where result() throws.
    EXPECT_EQ(future.error(), nullptr);
}

TEST(EventFuture, AbortedInferenceIsToldApart) {
    using zavo::ForeignError;
    using zavo::engines::is_aborted_inference;
    EXPECT_TRUE(is_aborted_inference(std::make_exception_ptr(AbortedInference("terminated"))));
    // A carried Python error is recognised by its kind, so both the native type above and this
    // wrapper count as aborted.
    EXPECT_TRUE(is_aborted_inference(std::make_exception_ptr(ForeignError(zavo::ErrorKind::AbortedInference, "AbortedInference", "x"))));
    EXPECT_FALSE(is_aborted_inference(std::make_exception_ptr(ForeignError(zavo::ErrorKind::Value, "ValueError", "x"))));
    EXPECT_FALSE(is_aborted_inference(std::make_exception_ptr(zavo::RuntimeError("x"))));
    EXPECT_FALSE(is_aborted_inference(nullptr));
    // The core describes a carried Python error by its own type.
    EXPECT_EQ(zavo::describe_exception(std::make_exception_ptr(
                  ForeignError(zavo::ErrorKind::Value, "ValueError", "bad blob"))),
              "ValueError: bad blob");
    // The kind is the same as above, but the text uses the carried name, so a Python subclass such
    // as BlobError keeps its own name.
    EXPECT_EQ(zavo::describe_exception(std::make_exception_ptr(
                  ForeignError(zavo::ErrorKind::Value, "BlobError", "bad blob"))),
              "BlobError: bad blob");
    EXPECT_EQ(zavo::describe_exception(std::make_exception_ptr(AbortedInference("terminated"))),
              "AbortedInference: terminated");
}
