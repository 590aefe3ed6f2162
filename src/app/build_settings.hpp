#pragma once
// Settings of the linked front end (cmake -D...); empty when not set. Each desktop executable
// links one front end together with the addresses its page was built to reach.
namespace cvw::app {
extern const char* const kBuildAssistantAddress;
extern const char* const kBuildFeedbackAddress;
extern const char* const kBuildAnalyticsAddress;
}  // namespace cvw::app
