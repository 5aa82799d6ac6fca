// Pauses between the delivery retries of an undelivered batch (see
// TdlgConnectorLogic::RunRecordedCycle): after the n-th failed upload the
// service waits the n-th pause, and the last pause for every further one.
// The service uses 1, 2, 4, 8, 16 and then 30 minutes.
//
// Set only while no logic object exists (tests shorten the pauses so that
// real timers can run them); read on the logic object's thread.
#pragma once

#include <chrono>
#include <vector>

std::vector<std::chrono::milliseconds> DeliveryRetryPauses();
// An empty list restores the service's pauses.
void SetDeliveryRetryPauses(std::vector<std::chrono::milliseconds> pauses);
