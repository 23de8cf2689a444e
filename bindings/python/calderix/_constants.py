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
# With alarm rules.
EVENT_ALARM = 8
# The fields that calderix_stream_read_event writes into its event array, by index.
EVENT_INFO_KIND = 0
EVENT_INFO_NUMBER = 1
EVENT_INFO_FRAME = 2
EVENT_INFO_TEXT_LENGTH = 3
EVENT_INFO_STATE = 4
EVENT_INFO_CAMERA_TIME_US = 5
EVENT_INFO_VALUE_BITS = 6
EVENT_INFO_COUNT = 7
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
# Regions and alarm rules refused (calderix_run returns the same numbers), and an acknowledgement of
# an alarm that waits for none.
STREAM_REGION_NO_POINTS = 11
STREAM_REGION_NOT_FINITE = 12
STREAM_REGION_CROSSING = 13
STREAM_REGION_BAD_SIZE = 14
STREAM_REGION_BAD_SHAPE = 15
STREAM_ALARM_NO_REGION = 16
STREAM_ALARM_BAD_RULE = 17
STREAM_ALARM_NOT_WAITING = 18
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
INFO_REGIONS = 19
INFO_COUNT = 20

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

# The kinds of region.
REGION_SPOT = 1
REGION_BOX = 2
REGION_POLYGON = 3
REGION_LINE = 4
# A region's fields in a frame's results, by index.
REGION_MIN = 0
REGION_MAX = 1
REGION_MEAN = 2
REGION_PIXELS = 3
REGION_NAN_PIXELS = 4
REGION_MIN_X = 5
REGION_MIN_Y = 6
REGION_MAX_X = 7
REGION_MAX_Y = 8
REGION_OUTSIDE = 9
REGION_RESULT_COUNT = 10

# An alarm rule's conditions, and an alarm's states.
ALARM_ABOVE = 1
ALARM_BELOW = 2
ALARM_RISE = 3
ALARM_NORMAL = 0
ALARM_RAISED = 1
ALARM_ACKNOWLEDGED = 2
ALARM_CLEARED = 3
