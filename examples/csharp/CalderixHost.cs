// A Calderix host in C#, through the declarations of bindings/csharp/Calderix.cs
// (compiled with it: mcs CalderixHost.cs Calderix.cs). The same source runs
// against Calderix.dll on Windows and libCalderix.so elsewhere.
//
//   mono CalderixHost.exe [frames] [host] [user] [password]
using System;
using System.Runtime.InteropServices;

static class Program
{
    static int frames;
    static int maps;
    static int wanted = 10;
    static float coldest = float.MaxValue;
    static float hottest = float.MinValue;

    static void OnMap(IntPtr temperatures, uint width, uint height)
    {
        // Copy out: the buffer is only valid during this call.
        var celsius = new float[width * height];
        Marshal.Copy(temperatures, celsius, 0, celsius.Length);
        foreach (var t in celsius)
        {
            coldest = Math.Min(coldest, t);
            hottest = Math.Max(hottest, t);
        }
        maps++;
    }

    static void OnFrame(IntPtr pixels, uint width, uint height)
    {
        frames++;
    }

    static int Main(string[] args)
    {
        if (args.Length > 0) wanted = int.Parse(args[0]);
        string host = args.Length > 1 ? args[1] : "camera.local";
        string user = args.Length > 2 ? args[2] : "admin";
        string password = args.Length > 3 ? args[3] : "";

        // The delegates must stay alive for the whole call: the library holds
        // only their native entry points.
        Calderix.TemperatureMapCallback onMap = OnMap;
        Calderix.VideoFrameCallback onFrame = OnFrame;
        Calderix.StopRequestedCallback shouldStop = () => frames >= wanted;
        int result = Calderix.Connect(host, user, password, onMap, onFrame, shouldStop);
        GC.KeepAlive(onMap);
        GC.KeepAlive(onFrame);
        GC.KeepAlive(shouldStop);

        Console.Error.WriteLine("result {0}: {1} frames, {2} maps, {3:F1} to {4:F1} degC",
                                result, frames, maps, coldest, hottest);
        return result == Calderix.ResultOk && frames >= wanted && maps > 0 ? 0 : 1;
    }
}
