// The control vocabulary (X-macro lists): one entry per keyword, in table order. A
// keyword's position is the number the control record carries: never reorder them.
#pragma once

// Element names of commands (LUCL_CMD: the parser accepts them) and statuses (LUCL_STS: the
// renderer produces them).
#define LUCL_XML_TYPES(X) \
  X(lucl_Error, "error", LUCL_STS) \
  X(lucl_Poll, "poll", LUCL_CMD|LUCL_STS) \
  X(lucl_Reset, "reset", LUCL_CMD|LUCL_STS) \
  X(lucl_CloseDriver, "closedriver", LUCL_CMD) \
  X(lucl_Get, "get", LUCL_CMD) \
  X(lucl_Connect, "connect", LUCL_CMD) \
  X(lucl_VerifyUser, "verifyuser", LUCL_CMD) \
  X(lucl_VerifiedUser, "verifieduser", LUCL_STS) \
  X(lucl_RegisterUserJWT, "registeruserjwt", LUCL_CMD) \
  X(lucl_ReadyForConnection, "readyforconnection", LUCL_STS) \
  X(lucl_ReadyForAuthentication, "readyforauthentication", LUCL_STS) \
  X(lucl_CoreDump, "coredump", LUCL_CMD) \
  X(lucl_CoreDumpJS, "coredumpjs", LUCL_CMD) \
  X(lucl_CoreDumpText, "coredumptext", LUCL_CMD) \
  X(lucl_CoreDumpMedia, "coredumpmedia", LUCL_CMD) \
  X(lucl_CoreDumpMediaText, "coredumpmediatext", LUCL_CMD) \
  X(lucl_CheckCloudConnection, "checkcloudconnection", LUCL_CMD|LUCL_STS) \
  X(lucl_LogErrorString, "logerrorstring", LUCL_CMD) \
  X(lucl_Updating, "updating", LUCL_STS) \
  X(lucl_StartUpdating, "startupdating", LUCL_STS) \
  X(lucl_Set, "set", LUCL_CMD|LUCL_STS) \
  X(lucl_Status, "status", LUCL_STS) \
  X(lucl_CreateCall, "createcall", LUCL_CMD) \
  X(lucl_CreatedCall, "createdcall", LUCL_STS) \
  X(lucl_ControlCall, "controlcall", LUCL_CMD) \
  X(lucl_StatusCall, "statuscall", LUCL_STS) \
  X(lucl_InbandReceived, "inbandreceived", LUCL_STS) \
  X(lucl_SendInband, "sendinband", LUCL_CMD) \
  X(lucl_GetMeetingPoint, "getmeetingpoint", LUCL_CMD) \
  X(lucl_MeetingPointGot, "meetingpointgot", LUCL_STS) \
  X(lucl_HostMeetingPoint, "hostmeetingpoint", LUCL_CMD) \
  X(lucl_MeetingPointHosted, "meetingpointhosted", LUCL_STS) \
  X(lucl_AttendMeetingPoint, "attendmeetingpoint", LUCL_CMD) \
  X(lucl_MeetingPointAttended, "meetingpointattended", LUCL_STS) \
  X(lucl_ControlMeetingPoint, "controlmeetingpoint", LUCL_CMD) \
  X(lucl_MeetingPointControlled, "meetingpointcontrolled", LUCL_STS) \
  X(lucl_MeetingPointRequested, "meetingpointrequested", LUCL_STS) \
  X(lucl_MeetingPointList, "meetingpointlist", LUCL_STS) \
  X(lucl_AudioReceived, "audioreceived", LUCL_STS) \
  X(lucl_VideoReceived, "videoreceived", LUCL_STS) \
  X(lucl_UserRegistered, "userregistered", LUCL_STS) \
  X(lucl_RosterAdd, "rosteradd", LUCL_CMD) \
  X(lucl_RosterRemove, "rosterremove", LUCL_CMD) \
  X(lucl_RosterClear, "rosterclear", LUCL_CMD) \
  X(lucl_RosterUpdated, "rosterupdated", LUCL_STS) \
  X(lucl_RosterGet, "rosterget", LUCL_CMD) \
  X(lucl_Roster, "roster", LUCL_STS) \
  X(lucl_PresenceSet, "presenceset", LUCL_CMD) \
  X(lucl_PresenceGet, "presenceget", LUCL_CMD) \
  X(lucl_PresenceUpdate, "presenceupdate", LUCL_STS) \
  X(lucl_PresenceBurstUpdate, "presenceburstupdate", LUCL_STS) \
  X(lucl_PresenceMessage, "presencemessage", LUCL_CMD|LUCL_STS) \
  X(lucl_MPIMessage, "mpimessage", LUCL_CMD) \
  X(lucl_StateSet, "stateset", LUCL_CMD) \
  X(lucl_StateGet, "stateget", LUCL_CMD) \
  X(lucl_StateUpdate, "stateupdate", LUCL_STS) \
  X(lucl_MessageAck, "messageack", LUCL_CMD|LUCL_STS) \
  X(lucl_AcdPresenceSet, "acdpresenceset", LUCL_CMD) \
  X(lucl_AcdPrioritySet, "acdpriorityset", LUCL_CMD) \
  X(lucl_AcdGetSingleUser, "acdgetsingleuser", LUCL_CMD) \
  X(lucl_AcdGetUserList, "acdgetuserlist", LUCL_CMD) \
  X(lucl_AcdUserList, "acduserlist", LUCL_STS) \
  X(lucl_AcdCancel, "acdcancel", LUCL_CMD) \
  X(lucl_AcdGetWaitingList, "acdgetwaitinglist", LUCL_CMD) \
  X(lucl_AcdWaitingList, "acdwaitinglist", LUCL_STS) \
  X(lucl_AcdRequested, "acdrequested", LUCL_STS) \
  X(lucl_AcdCanceled, "acdcanceled", LUCL_STS) \
  X(lucl_AcdAccept, "acdaccept", LUCL_CMD) \
  X(lucl_AcdDecline, "acddecline", LUCL_CMD) \
  X(lucl_EmergencyContact, "emergencycontact", LUCL_CMD|LUCL_STS) \
  X(lucl_Toast, "toast", LUCL_CMD) \
  X(lucl_ClearToasts, "cleartoasts", LUCL_CMD) \
  X(lucl_Blob, "blob", LUCL_CMD|LUCL_STS) \
  X(lucl_GetPeripherals, "getperipherals", LUCL_CMD) \
  X(lucl_SetPeripherals, "setperipherals", LUCL_CMD) \
  X(lucl_Peripherals, "peripherals", LUCL_STS) \
  X(lucl_SetGeometry, "setgeometry", LUCL_CMD) \
  X(lucl_GetBlobPart, "getblobpart", LUCL_CMD|LUCL_STS) \
  X(lucl_OpenExplorer, "openexplorer", LUCL_CMD) \
  X(lucl_SetIcon, "seticon", LUCL_CMD) \
  X(lucl_EditPicture, "editpicture", LUCL_CMD) \
  X(lucl_Localization, "localization", LUCL_CMD) \
  X(lucl_TranslatorUI, "translatorui", LUCL_CMD) \
  X(lucl_ConnectEvent, "connectevent", LUCL_STS) \
  X(lucl_NetEvent, "netevent", LUCL_STS) \
  X(lucl_PluginMismatch, "pluginmismatch", LUCL_STS) \
  X(lucl_AudioTest, "audiotest", LUCL_CMD|LUCL_STS) \
  X(lucl_WBParams, "wbparams", LUCL_CMD) \
  X(lucl_ScreenShareParams, "screenshareparams", LUCL_CMD) \
  X(lucl_VBParams, "vbparams", LUCL_CMD) \
  X(lucl_SelectedRTP, "selectedrtp", LUCL_STS) \
  X(lucl_SwapFathers, "swapfathers", LUCL_CMD) \
  X(lucl_VBPicLoaded, "vbpicloaded", LUCL_STS) \
  X(lucl_VideoPreview, "videopreview", LUCL_CMD) \
  X(lucl_CallWindowPosition, "callwindowposition", LUCL_CMD) \
  X(lucl_LockOnWindow, "lockonwindow", LUCL_CMD) \
  X(lucl_SetLockOnWindow, "setlockonwindow", LUCL_CMD) \
  X(lucl_StartProcess, "startprocess", LUCL_CMD) \
  X(lucl_StopProcess, "stopprocess", LUCL_CMD) \
  X(lucl_ProcessWindowTitle, "processwindowtitle", LUCL_STS) \
  X(lucl_GetChatRoom, "getchatroom", LUCL_CMD) \
  X(lucl_ChatMessage, "chatmessage", LUCL_CMD|LUCL_STS) \
  X(lucl_ChatRoomUpdate, "chatroomupdate", LUCL_CMD) \
  X(lucl_GetChatRoomHistory, "getchatroomhistory", LUCL_CMD) \
  X(lucl_ChatRoomDetails, "chatroomdetails", LUCL_STS) \
  X(lucl_ChatHistory, "chathistory", LUCL_STS) \
  X(lucl_AudioPktLossParams, "audiopktlossparams", LUCL_CMD) \
  X(lucl_XmlDefault, "default", 0)

// Attribute names of "get" and "set".
#define LUCL_ATTRIBUTES(X) \
  X(lucl_Attribute_Undefined, "undefined") \
  X(lucl_Attribute_PluginMode, "pluginmode") \
  X(lucl_Attribute_VersionJS, "version") \
  X(lucl_Attribute_URLReferer, "urlreferer") \
  X(lucl_Attribute_ShareOverlay, "shareoverlay") \
  X(lucl_Attribute_OverrideCaps, "overridecaps") \
  X(lucl_Attribute_DirectSound, "directsound") \
  X(lucl_Attribute_DummyWindow, "dummywindow") \
  X(lucl_Attribute_CallCenterMode, "callcentermode") \
  X(lucl_Attribute_UA, "ua") \
  X(lucl_Attribute_Displayname, "displayname") \
  X(lucl_Attribute_CallWindowDefaultPosition, "callwindowdefaultposition") \
  X(lucl_Attribute_IceMode, "icemode") \
  X(lucl_Attribute_StartupSize, "startupsize") \
  X(lucl_Attribute_StartupProfile, "startupprofile") \
  X(lucl_Attribute_DeadParty, "deadparty") \
  X(lucl_Attribute_WideHeight, "wideheight") \
  X(lucl_Attribute_DisplayedSize, "displayedsize") \
  X(lucl_Attribute_TestMode, "testmode") \
  X(lucl_Attribute_Sid, "sid") \
  X(lucl_Attribute_Uid, "uid") \
  X(lucl_Attribute_ShareMostTop, "sharemosttop") \
  X(lucl_Attribute_ShowCallWindow, "showcallwindow") \
  X(lucl_Attribute_ShowSnapshotWindow, "showsnapshotwindow") \
  X(lucl_Attribute_ShowShareIndicator, "showshareindicator") \
  X(lucl_Attribute_RealTime, "realtime") \
  X(lucl_Attribute_MyColor, "mycolor") \
  X(lucl_Attribute_RemoteCaps, "remotecaps") \
  X(lucl_Attribute_ShareRemoteCaps, "shareremotecaps") \
  X(lucl_Attribute_CallWindowTitle, "callwindowtitle") \
  X(lucl_Attribute_DTAnnotationMode, "dtannotationmode") \
  X(lucl_Attribute_VBMode, "vbmode") \
  X(lucl_Attribute_Levels, "levels") \
  X(lucl_Attribute_ProcessWindowTitle, "processwindowtitle") \
  X(lucl_Attribute_CallNetworkTimeout, "callnetworktimeout") \
  X(lucl_Attribute_PassiveBWDivider, "passivebwdivider") \
  X(lucl_Attribute_MinVideoToShow, "minvideotoshow") \
  X(lucl_Attribute_AllSharePointers, "allsharepointers") \
  X(lucl_Attribute_AudioDenoiser, "audiodenoiser") \
  X(lucl_Attribute_VoiceProcessingMode, "voiceprocessingmode") \
  X(lucl_Attribute_Default, "default")

// Child element names (nodes) of "controlcall", "status" and "statuscall".
#define LUCL_NODES(X) \
  X(lucl_Unrecognized, "unrecognized") \
  X(lucl_Sip, "sip") \
  X(lucl_Audio, "audio") \
  X(lucl_Call, "call") \
  X(lucl_VideoLocal, "video_local") \
  X(lucl_VideoRemote, "video_remote") \
  X(lucl_VideoProfileRequest, "video_profile_request") \
  X(lucl_ShareLocal, "share_local") \
  X(lucl_ShareRemote, "share_remote") \
  X(lucl_ShareList, "share_list") \
  X(lucl_Sound, "sound") \
  X(lucl_Presence, "presence") \
  X(lucl_Pip, "pip") \
  X(lucl_Record, "record") \
  X(lucl_CallPointer, "callpointer") \
  X(lucl_SharePointer, "sharepointer") \
  X(lucl_AnnotationText, "annotationtext") \
  X(lucl_Conference, "conference") \
  X(lucl_WindowSize, "windowsize") \
  X(lucl_DataChannel, "datachannel") \
  X(lucl_TorchLight, "torchlight") \
  X(lucl_Collimator, "collimator") \
  X(lucl_InbandPicStatus, "inbandpicstatus") \
  X(lucl_Connection, "connection") \
  X(lucl_LocalRecord, "localrecord") \
  X(lucl_NodeDefault, "default")

// Text values of those nodes and of "verifieduser" and "checkcloudconnection".
#define LUCL_VALUES(X) \
  X(lucl_Undefined, "undefined") \
  X(lucl_OK, "ok") \
  X(lucl_KO, "ko") \
  X(lucl_Start, "start") \
  X(lucl_StartNoVideo, "start_novideo") \
  X(lucl_StartNoAudio, "start_noaudio") \
  X(lucl_StartNoAudioNoVideo, "start_noaudio_novideo") \
  X(lucl_Stop, "stop") \
  X(lucl_Pause, "pause") \
  X(lucl_Accept, "accept") \
  X(lucl_Incoming, "incoming") \
  X(lucl_Proceeding, "proceeding") \
  X(lucl_Active, "active") \
  X(lucl_Terminated, "terminated") \
  X(lucl_Mute, "mute") \
  X(lucl_Unmute, "unmute") \
  X(lucl_Thin, "thin") \
  X(lucl_Show, "show") \
  X(lucl_Hide, "hide") \
  X(lucl_Clear, "clear") \
  X(lucl_Save, "save") \
  X(lucl_SaveJS, "savejs") \
  X(lucl_StartRAC, "startrac") \
  X(lucl_StopRAC, "stoprac") \
  X(lucl_DropAllAttendees, "dropallattendees") \
  X(lucl_List, "list") \
  X(lucl_SD, "sd") \
  X(lucl_MD, "md") \
  X(lucl_MHD, "mhd") \
  X(lucl_HD, "hd") \
  X(lucl_PORTRAITMD, "pmd") \
  X(lucl_Floor, "floor") \
  X(lucl_Resume, "resume") \
  X(lucl_Bookmark, "bookmark") \
  X(lucl_Thumb, "thumb") \
  X(lucl_Wide, "wide") \
  X(lucl_Drop, "drop") \
  X(lucl_LockAS, "lockas") \
  X(lucl_UnlockAS, "unlockas") \
  X(lucl_Hostless, "hostless") \
  X(lucl_ValueStatus, "status") \
  X(lucl_TurnOnAS, "turnonas") \
  X(lucl_TurnOffAS, "turnoffas") \
  X(lucl_Mirror, "mirror") \
  X(lucl_SwitchHost, "switchhost") \
  X(lucl_PeerDisconnected, "peerdisconnected") \
  X(lucl_PeerReconnected, "peerreconnected") \
  X(lucl_LoadURL, "loadurl") \
  X(lucl_SaveURL, "saveurl") \
  X(lucl_JoinMVS, "joinmvs") \
  X(lucl_SwapLocalRemote, "swaplocalremote") \
  X(lucl_Restart, "restart") \
  X(lucl_ValueDefault, "default")

// Reasons of a "statuscall" whose call node is "terminated" (no "default" entry).
#define LUCL_CALLSUMMARY_REASONS(X) \
  X(lucl_Reason_LocalHangup, "localHangup") \
  X(lucl_Reason_RemoteHangup, "remoteHangup") \
  X(lucl_Reason_NetworkError, "networkError") \
  X(lucl_Reason_Busy, "busy") \
  X(lucl_Reason_NotFound, "notFound") \
  X(lucl_Reason_NoAnswer, "noAnswer") \
  X(lucl_Reason_NotAllowed, "notAllowed") \
  X(lucl_Reason_Timeout, "timeout") \
  X(lucl_Reason_Rejected, "rejected") \
  X(lucl_Reason_Canceled, "canceled") \
  X(lucl_Reason_Unknown, "unknown")
