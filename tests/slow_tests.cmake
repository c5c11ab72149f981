# Read by CTest after the discovered tests: the tests of several seconds each, most of it spent
# waiting out time-outs and idle connections on purpose. Without timings of its own (a clean build
# has none) CTest runs tests in the order they were defined, which leaves these last and alone on
# an idle machine; a cost starts them first, beside the short ones. A name no test has is ignored.
foreach(test IN ITEMS
    BinaryTest.HealthAnswersWhileIdleConnectionsExceedTheDescriptorLimit
    UnreachableLocalModel.FailsOrGoesOnceToTheRemoteAsTheSettingSays
    HttpClient.RequestTimeoutBoundsTheHeadAWholeBodyAndEachSilenceOfAStream
    MessagesRoute.AStreamIsCutOnlyBySilenceLongerThanTheTimeout
    StreamRoad.AStreamThatKeepsDeliveringOutlastsTheTimeout
    ServerWireTimeouts.BodyThatStopsClosesTheConnectionUnanswered)
  set_tests_properties(${test} PROPERTIES COST 10)
endforeach()
