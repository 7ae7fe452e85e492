/*
 * RecordingDelegate is both the task delegate and the bash-task delegate for the tests, appending
 * each report to a vector so a test can compare the whole sequence once the step has finished.
 */
#pragma once

#include "Tasks/BashTaskDelegate.h"
#include "Tasks/TaskDelegate.h"
#include "platform/RunLoop.h"

#include <optional>
#include <string>
#include <vector>

// Writes down every report a step sends, in order.
struct RecordingDelegate : TaskDelegate, BashTaskDelegate {
    std::vector<std::string> events;
    std::vector<std::string> lines;
    std::vector<std::string> statuses;
    std::vector<double> progress;
    std::optional<platform::Error> error;
    bool reportsOnMainThread = true;

    void note(const std::string& event) {
        // This stays true only while every start, error, finish and terminate report arrives on
        // the main thread; progress and received lines are not checked.
        reportsOnMainThread = reportsOnMainThread && platform::RunLoop::isMainThread();
        events.push_back(event);
    }
    void taskDidStartWithStatus(Task*, const std::string& status) override {
        statuses.push_back(status);
        note("start");
    }
    double taskDidUpdateProgress(Task*, double amount) override {
        progress.push_back(amount);
        // The amount is returned unchanged.
        return amount;
    }
    void taskDidUpdateProgressLabelWithValue(Task*, const std::string&, const std::string&) override {}
    void taskFinishedWithError(Task*, const platform::Error& e) override {
        error = e;
        note("error");
    }
    void executionFinishedOfTask(Task*) override { note("finished"); }
    void onDataReceived(const std::string& line) override { lines.push_back(line); }
    void onTerminate() override { note("terminate"); }
};
