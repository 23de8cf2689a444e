"""The native library's numbers, as include/calderix.h and include/calderix_stream.h define them.

Each ``CALDERIX_<NAME>`` there is ``<NAME>`` here, with the same value: the rest of the package takes
them from this module alone, and tests/test_constants.py holds the two to each other, group by group.
"""

# Connect's results (calderix.h).
RESULT_OK = 0
RESULT_FAILED = 1

# Which sensor a map comes from.
SENSOR_LEFT = 1
SENSOR_RIGHT = 0
# What a frame says of each of its sensors.
SENSOR_ABSENT = 0
SENSOR_MAP = 1
SENSOR_NO_RADIOMETRY = 2

# The image modes as the SDK states them.
IMAGE_MODE_BGRA = 0
IMAGE_MODE_YUV = 1

# The kinds of a CalderixEvent.
EVENT_NOTIFICATION = 1
EVENT_AUTHENTICATION_FAILED = 2
EVENT_CONNECTION_ABORTED = 3
EVENT_ENDED = 4
# Under supervision only.
EVENT_DISCONNECTED = 5
EVENT_RECONNECTING = 6
EVENT_RECONNECTED = 7
# The fields that calderix_stream_read_event writes into its event array, by index.
EVENT_INFO_KIND = 0
EVENT_INFO_NUMBER = 1
EVENT_INFO_FRAME = 2
EVENT_INFO_TEXT_LENGTH = 3
EVENT_INFO_COUNT = 4
# The events a stream keeps unread at most.
EVENT_QUEUE_DEPTH = 256

# Where a connection's log goes.
LOG_STDOUT = 0
LOG_HOST = 1
LOG_NONE = 2

# calderix_run's results, which calderix_stream_result gives too.
RUN_OK = 0
RUN_FAILED = 1
RUN_AUTHENTICATION_FAILED = 2
RUN_INVALID_ARGUMENT = 3

# The statuses of the polling functions.
STREAM_OK = 0
STREAM_TIMEOUT = 1
STREAM_BUFFER_TOO_SMALL = 2
STREAM_ENDED = 3
STREAM_CLOSED = 4
STREAM_INVALID_ARGUMENT = 5
STREAM_NO_MEMORY = 6
STREAM_NO_THREAD = 7
STREAM_TOO_MANY = 8
STREAM_INVALID_HANDLE = 9
STREAM_AUTHENTICATION_FAILED = 10
# Kept by the header for older hosts: nothing limits the number of streams but memory.
STREAM_MAX = 64

# The fields that calderix_stream_read_frame writes into its info array, by index.
INFO_NUMBER = 0
INFO_DROPPED = 1
INFO_CAMERA_TIME_US = 2
INFO_RECORD_TIME = 3
INFO_RECEIVED_US = 4
INFO_IMAGE_MODE = 5
INFO_BUFFER_SIZE = 6
INFO_WIDTH = 7
INFO_HEIGHT = 8
INFO_MAP_COUNT = 9
INFO_MAP0_SENSOR = 10
INFO_MAP0_WIDTH = 11
INFO_MAP0_HEIGHT = 12
INFO_MAP1_SENSOR = 13
INFO_MAP1_WIDTH = 14
INFO_MAP1_HEIGHT = 15
INFO_LEFT = 16
INFO_RIGHT = 17
INFO_CONNECTION = 18
INFO_COUNT = 19

# Keeping a camera connected: the defaults of the supervision settings, in milliseconds.
SUPERVISION_WATCHDOG_MS = 5000
SUPERVISION_BACKOFF_MS = 500
SUPERVISION_BACKOFF_MAX_MS = 30000
# The fields that calderix_stream_health writes, by index.
HEALTH_CONNECTIONS = 0
HEALTH_GOOD_CONNECTIONS = 1
HEALTH_FRAMES = 2
HEALTH_LAST_FRAME_AGE_MS = 3
HEALTH_FAILED_ATTEMPTS = 4
HEALTH_COUNT = 5
