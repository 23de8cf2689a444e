// Calderix's Connect for C#, through P/Invoke: the declarations of calderix.h.
// Its constants are held to the header by a test (bindings/python/tests/test_constants.py).
using System;
using System.Runtime.InteropServices;

public static class Calderix
{
    // Connect's results, as calderix.h defines them (CALDERIX_RESULT_OK, _FAILED).
    public const int ResultOk = 0;
    public const int ResultFailed = 1;

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void TemperatureMapCallback(IntPtr temperatures, uint width, uint height);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void VideoFrameCallback(IntPtr pixels, uint width, uint height);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    [return: MarshalAs(UnmanagedType.I1)]
    public delegate bool StopRequestedCallback();

    [DllImport("Calderix", CallingConvention = CallingConvention.Cdecl)]
    public static extern int Connect(string host, string user, string password,
                                     TemperatureMapCallback onTemperatureMap,
                                     VideoFrameCallback onVideoFrame,
                                     StopRequestedCallback shouldStop);
}

