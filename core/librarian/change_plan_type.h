// The kinds of change plan; the engine keeps one plan map per kind, in value order.
#pragma once

enum ChangePlanType : int {
  CHANGE_PLAN_TYPE_INSTALL_CW_PRODUCT_REF = 0,
  CHANGE_PLAN_TYPE_REPAIR_PRODUCT = 1,
  CHANGE_PLAN_TYPE_PLAY_CW_PRODUCT_REF = 2,
  CHANGE_PLAN_TYPE_ADD_SAVE_PLAYABLE = 3,
  CHANGE_PLAN_TYPE_INSTALL_LOCAL_ARCHIVES = 4,
  CHANGE_PLAN_TYPE_COUNT = 5,
};
